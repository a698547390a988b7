/*
 * Turns disparity maps into grey or colour pictures and stores them as text or PFM files. The
 * pictures map each disparity through a scale or a colour ramp, with out-of-range values clamped
 * to the ends. In memory the rows run top to bottom, while PFM holds them bottom first, so both
 * the PFM writer and reader walk y downwards. Floats are split into and rebuilt from bytes by
 * shifts, which keeps the files independent of the machine's byte order.
 */
#include "io/disparity_picture.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <fstream>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "io/label_text.h"
#include "io/pending_file.h"

namespace quillmar {

double greyScaleFor(int largest) {
  if (largest <= 0) return 255.0;
  // Integer division keeps the scale whole, so equal disparity steps stay equal grey steps:
  // largest 60 gives 4, and 60 is drawn as 240. Above 255 the quotient would be 0, hence the
  // fraction below.
  if (largest <= 255) return static_cast<double>(255 / largest);
  return 255.0 / static_cast<double>(largest);
}

GreyImage disparityGrey(const std::vector<int>& disparities, int width, int height, double scale) {
  GreyImage image = makeGreyImage(width, height);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    const double value = std::round(disparities[i] * scale);
    // Clamped before the cast, because converting a double outside the byte's range is undefined;
    // negative disparities become black.
    image.pixels[i] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
  }
  return image;
}

namespace {

// The colour at t in 0..1: dark blue, blue, cyan, yellow, red, dark red,
// each step a linear blend (the familiar "jet" ramp).
void rampColour(double t, std::uint8_t* bgr) {
  struct Stop {
    double at, red, green, blue;
  };
  static constexpr Stop kStops[] = {{0.0, 0, 0, 0.5}, {0.125, 0, 0, 1}, {0.375, 0, 1, 1},
                                    {0.625, 1, 1, 0}, {0.875, 1, 0, 0}, {1.0, 0.5, 0, 0}};
  t = std::clamp(t, 0.0, 1.0);
  // Stops at the last pair of stops at the latest, so k + 1 stays inside the table. For t = 0.5, k
  // is 2 and f is 0.5, giving blue 128, green 255, red 128.
  int k = 0;
  while (k + 2 < static_cast<int>(std::size(kStops)) && t > kStops[k + 1].at) ++k;
  const Stop& a = kStops[k];
  const Stop& b = kStops[k + 1];
  const double f = (t - a.at) / (b.at - a.at);
  auto channel = [f](double from, double to) {
    return static_cast<std::uint8_t>(std::lround(255.0 * (from + (to - from) * f)));
  };
  bgr[0] = channel(a.blue, b.blue);
  bgr[1] = channel(a.green, b.green);
  bgr[2] = channel(a.red, b.red);
}

}  // namespace

ColourImage disparityColour(const std::vector<int>& disparities, int width, int height, int largest) {
  ColourImage image;
  image.width = width;
  image.height = height;
  image.channels = 3;
  image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  // At least 1, so an all-zero map does not divide by zero. The map must not hold more than width
  // * height values, since its size drives the loop.
  const double range = std::max(largest, 1);
  for (std::size_t i = 0; i < disparities.size(); ++i) {
    rampColour(disparities[i] / range, image.pixels.data() + i * 3);
  }
  return image;
}

bool writeDisparityText(const std::string& path, const std::vector<int>& disparities, int width, int height) {
  return writeWideLabelText(path.c_str(), disparities.data(), width, height).written;
}

bool writeDisparityPfm(const std::string& path, const std::vector<float>& disparities, int width, int height) {
  PendingFile file;
  if (!beginPendingFile(file, path.c_str())) return false;
  const std::string header = "Pf\n" + std::to_string(width) + " " + std::to_string(height) + "\n-1\n";
  bool written = writePendingFile(file, header.data(), header.size());
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 4);
  for (int y = height - 1; y >= 0 && written; --y) {
    for (int x = 0; x < width; ++x) {
      // The scale -1 says little-endian, whatever this machine is.
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(disparities[static_cast<std::size_t>(y) * width + x]);
      for (int b = 0; b < 4; ++b)
        row[static_cast<std::size_t>(x) * 4 + b] = static_cast<unsigned char>(bits >> (8 * b));
    }
    written = writePendingFile(file, row.data(), row.size());
  }
  // finishPendingFile stands first so that it runs even after a failed write.
  return finishPendingFile(file) && written;
}

// The outputs are set only once the header and file length are accepted; a read that fails later
// leaves disparities partly filled.
bool readDisparityPfm(const std::string& path, std::vector<float>& disparities, int& width, int& height,
                      std::string& problem) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    problem = "cannot read '" + path + "'";
    return false;
  }
  std::string kind;
  double scale = 0.0;
  long long w = 0, h = 0;
  file >> kind >> w >> h >> scale;
  // One white-space byte ends the header.
  if (!file || (kind != "Pf" && kind != "PF") || w < 1 || h < 1 || w > 1 << 20 || h > 1 << 20 || scale == 0.0 ||
      !std::isspace(file.get())) {
    problem = "'" + path + "' is not a PFM file (Pf or PF, width, height, scale)";
    return false;
  }
  const int channels = kind == "PF" ? 3 : 1;
  // Only the sign of the scale is used; its magnitude is not applied to the values.
  const bool littleEndian = scale < 0.0;
  // The values must be in the file before memory is taken for them.
  const std::streamoff start = file.tellg();
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  file.seekg(start);
  // With both sides at most 1 << 20, the product fits in 64 bits. Bytes beyond the values are
  // accepted.
  if (start < 0 || end - start < static_cast<std::streamoff>(w * h * 4 * channels)) {
    problem = "'" + path + "' ends before its " + std::to_string(w) + " x " + std::to_string(h) + " values";
    return false;
  }
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  disparities.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0.0f);
  std::vector<unsigned char> row(static_cast<std::size_t>(w) * 4 * channels);
  for (int y = height - 1; y >= 0; --y) {
    if (!file.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(row.size()))) {
      problem = "'" + path + "' ends before its " + std::to_string(w) + " x " + std::to_string(h) + " values";
      return false;
    }
    for (int x = 0; x < width; ++x) {
      // Steps over whole pixels, so of a three-channel file only the first channel is kept.
      const unsigned char* bytes = row.data() + static_cast<std::size_t>(x) * 4 * channels;
      std::uint32_t bits = 0;
      // Puts the lowest byte first: 1.0 is 00 00 80 3F in a little-endian file and 3F 80 00 00 in
      // a big-endian one, and both give 0x3F800000.
      for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(bytes[littleEndian ? b : 3 - b]) << (8 * b);
      disparities[static_cast<std::size_t>(y) * width + x] = std::bit_cast<float>(bits);
    }
  }
  return true;
}

}  // namespace quillmar

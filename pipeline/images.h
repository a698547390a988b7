#pragma once
// 8-bit images as the matching costs and restoration see them: one grey
// channel or three colour channels, row-major. No file formats here; the
// tools read and write files through OpenCV (costs/grey_image.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmar {

struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // row-major, width * height

  std::uint8_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

GreyImage makeGreyImage(int width, int height);

struct ColourImage {
  int width = 0;
  int height = 0;
  int channels = 1;                  // 1 (grey) or 3 (colour, in the file's order: blue, green, red)
  std::vector<std::uint8_t> pixels;  // row-major, channels interleaved

  const std::uint8_t* at(int x, int y) const {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * channels;
  }
};

ColourImage colourOf(const GreyImage& grey);

// The grey values of an image as OpenCV reads a colour PNG file as grey
// (libpng's conversion: (9797 R + 19234 G + 3737 B) >> 15, truncated,
// which differs from cvtColor's rounding), so pixels handed over in colour
// match the tools that read the same file twice. A grey image is returned
// as it is.
GreyImage greyOf(const ColourImage& image);

// Mirrored left to right: matching towards the right then is matching
// towards the left, so one matcher serves both views.
ColourImage mirrored(const ColourImage& image);
GreyImage mirrored(const GreyImage& image);

// One view of a stereo pair: its colours for the difference term and its
// grey values for the census term and the plain grey costs.
struct StereoView {
  ColourImage colour;
  GreyImage grey;
};

StereoView viewOf(const GreyImage& grey);
StereoView mirrored(const StereoView& view);

// Per-pixel values of a width x height image (row-major), each row reversed.
template <typename Value>
std::vector<Value> mirroredRows(const std::vector<Value>& values, int width, int height) {
  std::vector<Value> flipped(values.size());
  for (int y = 0; y < height; ++y) {
    const auto row = static_cast<std::ptrdiff_t>(y) * width;
    std::reverse_copy(values.begin() + row, values.begin() + row + width, flipped.begin() + row);
  }
  return flipped;
}

}  // namespace quillmar

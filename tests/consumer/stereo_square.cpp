// Computes the disparity map of a random-dot pair (a square at disparity 5
// in front of a background at disparity 1) with quillmar::computeDisparity
// and prints it, one row per line. Given a folder, it also writes the pair
// there as left.pgm and right.pgm, so that quillmar-costs disparity can
// compute the same map.
#include <quillmar/quillmar.h>

#include <cstdint>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 48, kHeight = 32;

bool inSquare(int x, int y) { return x >= 16 && x < 36 && y >= 8 && y < 24; }

// The texture of a surface point: 0 to 255, fixed by the point.
std::uint8_t dot(bool front, int u, int y) {
  std::uint32_t h = static_cast<std::uint32_t>((u + 64) * 73856093) ^ static_cast<std::uint32_t>(y * 19349663) ^
                    (front ? 0x9e3779b9u : 0u);
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<std::uint8_t>(h & 255);
}

void writePgm(const std::string& path, const std::vector<std::uint8_t>& pixels) {
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << kWidth << " " << kHeight << "\n255\n";
  out.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint8_t> left(kWidth * kHeight), right(kWidth * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const bool front = inSquare(x, y);
      left[y * kWidth + x] = dot(front, x - (front ? 5 : 1), y);
      right[y * kWidth + x] = dot(inSquare(x + 5, y), x, y);  // the square covers what lies behind it
    }
  }
  if (argc > 1) {
    writePgm(std::string(argv[1]) + "/left.pgm", left);
    writePgm(std::string(argv[1]) + "/right.pgm", right);
  }
  // Grey images, rows packed (stride 0); 8 labels: disparities 0 to 7.
  const quillmar::StereoImage leftImage{left.data(), kWidth, kHeight, 1, 0};
  const quillmar::StereoImage rightImage{right.data(), kWidth, kHeight, 1, 0};
  const quillmar::StereoResult result = quillmar::computeDisparity(leftImage, rightImage, 8);
  // Rounded, as quillmar-costs disparity's labels.txt holds them.
  for (int y = 0; y < result.height; ++y) {
    for (int x = 0; x < result.width; ++x)
      std::printf(x + 1 < result.width ? "%ld " : "%ld\n", std::lround(result.disparity[y * result.width + x]));
  }
  return 0;
}

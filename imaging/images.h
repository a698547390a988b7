#pragma once
// 8-bit images as the matching costs and restoration see them: one grey
// channel or three colour channels, row-major. No file formats here; the
// tools read and write files through OpenCV (io/grey_image.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "parallel/worker_pool.h"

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
// The same into grey, whose buffer is reused.
void greyOf(const ColourImage& image, GreyImage& grey);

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

// The width pixels of a row, each of `size` values, reversed in place; the
// sizes 1 and 3 known to the compiler, so that a pixel's values move as one.
template <int size, typename Value>
void reverseRowOf(Value* first, int width) {
  Value* last = first + static_cast<std::size_t>(width - 1) * size;
  for (; first < last; first += size, last -= size) {
    Value kept[size];
    std::copy(first, first + size, kept);
    std::copy(last, last + size, first);
    std::copy(kept, kept + size, last);
  }
}

template <typename Value>
void reverseRow(Value* row, int width, int size) {
  if (width < 2) return;
  if (size == 1) return std::reverse(row, row + width);
  if (size == 3) return reverseRowOf<3>(row, width);
  Value* first = row;
  Value* last = row + static_cast<std::size_t>(width - 1) * size;
  for (; first < last; first += size, last -= size) std::swap_ranges(first, first + size, last);
}

// Per-pixel values of a width x height image (row-major, `size` values a
// pixel), each row reversed, into out; rows in parallel.
template <typename Value>
void mirroredRowsInto(const std::vector<Value>& values, int width, int height, std::vector<Value>& out,
                      int size = 1) {
  out.resize(values.size());
  const std::size_t row = static_cast<std::size_t>(width) * size;
  // Tasks of 16 kB and more: with 64 kB Tsukuba's map (3 kB rows) went on
  // one thread.
  parallelFor(height, taskGrain(height, static_cast<std::int64_t>(row * sizeof(Value)) * 2, 1 << 14),
              [&](std::int64_t begin, std::int64_t end) {
    for (auto y = static_cast<std::size_t>(begin); y < static_cast<std::size_t>(end); ++y) {
      std::copy(values.begin() + y * row, values.begin() + (y + 1) * row, out.begin() + y * row);
      reverseRow(out.data() + y * row, width, size);
    }
  });
}

template <typename Value>
std::vector<Value> mirroredRows(const std::vector<Value>& values, int width, int height) {
  std::vector<Value> flipped;
  mirroredRowsInto(values, width, height, flipped);
  return flipped;
}

}  // namespace quillmar

#pragma once
// Images as stereo matching sees them: one grey channel or three colour
// channels of 8 bits, read through OpenCV.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "costs/grey_image.h"

namespace quillmar {

struct ColourImage {
  int width = 0;
  int height = 0;
  int channels = 1;                  // 1 (grey) or 3 (colour, in the file's order: blue, green, red)
  std::vector<std::uint8_t> pixels;  // row-major, channels interleaved

  const std::uint8_t* at(int x, int y) const {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * channels;
  }
};

// Grey files stay grey, colour ones keep their colour (an alpha channel is
// dropped). False, with image empty, when the file cannot be read.
bool readColourImage(const std::string& path, ColourImage& image);

ColourImage colourOf(const GreyImage& grey);

// Mirrored left to right: matching towards the right then is matching
// towards the left, so one matcher serves both views.
ColourImage mirrored(const ColourImage& image);
GreyImage mirrored(const GreyImage& image);

// One view of a stereo pair: its colours for the difference term and its
// grey values (as readGreyImage gives them) for the census term and the
// plain grey costs.
struct StereoView {
  ColourImage colour;
  GreyImage grey;
};

// False when the file cannot be read as an image.
bool readStereoView(const std::string& path, StereoView& view);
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

// Three channels; false when nothing was written.
bool writeColourImage(const std::string& path, const ColourImage& image);

}  // namespace quillmar

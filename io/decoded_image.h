#pragma once
// A file decoded by the image module (io/image_encoder.h), which the
// readers of grey_image.cpp and colour_image.cpp share.
#include <cstdint>
#include <string>
#include <vector>

#include "io/image_encoder.h"

namespace quillmar {

struct DecodedImage {
  int width = 0;
  int height = 0;
  int channels = 0;
  int valueBytes = 0;                // 1 or 2; 0 for any other depth (then no pixels)
  std::vector<std::uint8_t> pixels;  // rows one after the other, channels interleaved
};

// False when the file cannot be read, or the image module cannot be loaded.
bool decodeImage(const std::string& path, ImageDecoding decoding, DecodedImage& image);

}  // namespace quillmar

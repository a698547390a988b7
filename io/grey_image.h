#pragma once
// 8-bit grey images, read and written through OpenCV.
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/images.h"

namespace quillmar {

// Reads any image the library decodes, converted to grey. Returns false
// (and leaves image empty) when the file cannot be read.
bool readGreyImage(const std::string& path, GreyImage& image);

// The format follows the extension of path. False when nothing was written.
bool writeGreyImage(const std::string& path, const GreyImage& image);

// Encodes width x height pixels of 1 (grey) or 3 (BGR) interleaved channels
// in the format path's extension names and writes them beside the target,
// renamed over it when complete. False when either step fails.
bool writeImagePixels(const std::string& path, int width, int height, int channels, const std::uint8_t* pixels);

// A ground-truth disparity image: 8 or 16 bits per pixel, 0 meaning unknown.
struct TruthImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint16_t> values;  // row-major
};

// Reads an 8- or 16-bit single-channel (or grey-convertible) image without
// changing its values. False when the file cannot be read.
bool readTruthImage(const std::string& path, TruthImage& image);

}  // namespace quillmar

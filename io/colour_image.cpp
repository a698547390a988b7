#include "io/colour_image.h"

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <vector>


namespace quillmar {

bool readColourImage(const std::string& path, ColourImage& image) {
  image = ColourImage();
  cv::Mat matrix;
  try {
    // ANYCOLOR keeps grey files single-channel; without ANYDEPTH 16-bit
    // files arrive as 8 bits.
    matrix = cv::imread(path, cv::IMREAD_ANYCOLOR);
  } catch (const cv::Exception&) {
    return false;
  }
  if (matrix.empty() || matrix.depth() != CV_8U) return false;
  if (matrix.channels() != 1 && matrix.channels() != 3) return false;
  image.width = matrix.cols;
  image.height = matrix.rows;
  image.channels = matrix.channels();
  const std::size_t rowBytes = static_cast<std::size_t>(matrix.cols) * image.channels;
  image.pixels.resize(rowBytes * matrix.rows);
  for (int y = 0; y < matrix.rows; ++y) {
    const std::uint8_t* row = matrix.ptr<std::uint8_t>(y);
    std::copy(row, row + rowBytes, image.pixels.begin() + static_cast<std::ptrdiff_t>(y * rowBytes));
  }
  return true;
}

bool readStereoView(const std::string& path, StereoView& view) {
  view = StereoView();
  return readColourImage(path, view.colour) && readGreyImage(path, view.grey) && view.grey.width == view.colour.width &&
         view.grey.height == view.colour.height;
}

bool writeColourImage(const std::string& path, const ColourImage& image) {
  return writeImagePixels(path, image.width, image.height, image.channels == 3 ? 3 : 1, image.pixels.data());
}

}  // namespace quillmar

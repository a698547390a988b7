#include "io/grey_image.h"

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <vector>

#include "io/pending_file.h"

namespace quillmar {
namespace {

// OpenCV reports some decoder failures by throwing; a file it cannot decode
// is simply an unreadable file here.
cv::Mat readMatrix(const std::string& path, int flags) {
  try {
    return cv::imread(path, flags);
  } catch (const cv::Exception&) {
    return cv::Mat();
  }
}

}  // namespace

bool readGreyImage(const std::string& path, GreyImage& image) {
  image = GreyImage();
  cv::Mat matrix = readMatrix(path, cv::IMREAD_GRAYSCALE);
  if (matrix.empty() || matrix.type() != CV_8UC1) return false;
  image = makeGreyImage(matrix.cols, matrix.rows);
  for (int y = 0; y < matrix.rows; ++y) {
    const std::uint8_t* row = matrix.ptr<std::uint8_t>(y);
    std::copy(row, row + matrix.cols, image.pixels.begin() + static_cast<std::ptrdiff_t>(y) * matrix.cols);
  }
  return true;
}

bool writeGreyImage(const std::string& path, const GreyImage& image) {
  return writeImagePixels(path, image.width, image.height, 1, image.pixels.data());
}

bool writeImagePixels(const std::string& path, int width, int height, int channels, const std::uint8_t* pixels) {
  cv::Mat matrix(height, width, channels == 3 ? CV_8UC3 : CV_8UC1, const_cast<std::uint8_t*>(pixels));
  std::vector<uchar> encoded;
  try {
    // The whole path picks the format, as imwrite would pick it; the bytes
    // then go through the same write-then-rename as every output.
    if (!cv::imencode(path, matrix, encoded)) return false;
  } catch (const cv::Exception&) {
    return false;
  }
  PendingFile file;
  if (beginPendingFile(file, path.c_str())) writePendingFile(file, encoded.data(), encoded.size());
  return finishPendingFile(file);
}

bool readTruthImage(const std::string& path, TruthImage& image) {
  image = TruthImage();
  // ANYDEPTH keeps 16-bit maps as they are; GRAYSCALE folds a grey image
  // stored with three equal channels into one.
  cv::Mat matrix = readMatrix(path, cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH);
  if (matrix.empty() || matrix.channels() != 1) return false;
  if (matrix.depth() != CV_8U && matrix.depth() != CV_16U) return false;
  image.width = matrix.cols;
  image.height = matrix.rows;
  image.values.resize(static_cast<std::size_t>(matrix.cols) * matrix.rows);
  std::size_t i = 0;
  for (int y = 0; y < matrix.rows; ++y) {
    for (int x = 0; x < matrix.cols; ++x) {
      image.values[i++] = matrix.depth() == CV_8U ? matrix.at<std::uint8_t>(y, x) : matrix.at<std::uint16_t>(y, x);
    }
  }
  return true;
}

}  // namespace quillmar

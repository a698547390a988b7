// The image module: the only code that touches the image library.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <type_traits>
#include <vector>

#include "io/image_encoder.h"

namespace {

// An errorSize of 0 leaves error untouched; otherwise a reason that is too long is cut to fit and
// still ends in a NUL.
void setError(char* error, std::size_t errorSize, const char* reason) {
  if (errorSize > 0) std::snprintf(error, errorSize, "%s", reason);
}

}  // namespace

// C linkage keeps the name unmangled, so that dlsym finds it by the plain string in
// kImageEncoderSymbol.
extern "C" __attribute__((visibility("default"))) int quillmarEncodeLabelImage(
    const char* path, const std::uint8_t* labels, int W, int H, double scale, double shift,
    std::uint8_t** bytes, std::size_t* size, char* error, std::size_t errorSize) {
  // dlsym yields an untyped pointer that the loader casts, so a signature that drifts from the
  // header's type has to fail here, at compile time.
  static_assert(std::is_same_v<decltype(&quillmarEncodeLabelImage), quillmar::EncodeLabelImageFunction>);
  std::vector<uchar> encoded;
  try {
    // The matrix wraps the caller's labels without copying them; the constructor wants a mutable
    // pointer, but map is only read.
    const cv::Mat map(H, W, CV_8UC1, const_cast<std::uint8_t*>(labels));
    cv::Mat image;
    // Rounds and saturates in one step: with scale -17 and shift 255, label 3 becomes 204, and
    // label 20 (-85) becomes 0.
    map.convertTo(image, CV_8U, scale, shift);
    // The whole path picks the format exactly as cv::imwrite would pick it.
    if (!cv::imencode(path, image, encoded)) {
      setError(error, errorSize, "the image library could not encode it");
      return 0;
    }
  } catch (const cv::Exception& failure) {
    setError(error, errorSize, failure.err.c_str());
    return 0;
  } catch (const std::exception& failure) {
    setError(error, errorSize, failure.what());
    return 0;
  }
  *bytes = static_cast<std::uint8_t*>(std::malloc(encoded.empty() ? 1 : encoded.size()));
  // At least one byte is requested above, so null can only mean that memory ran out.
  if (!*bytes) {
    setError(error, errorSize, std::strerror(ENOMEM));
    return 0;
  }
  std::memcpy(*bytes, encoded.data(), encoded.size());
  *size = encoded.size();
  return 1;
}

extern "C" __attribute__((visibility("default"))) int quillmarDecodeImage(const char* path, int decoding, int* width,
                                                                          int* height, int* channels, int* valueBytes,
                                                                          std::uint8_t** pixels, std::size_t* size) {
  static_assert(std::is_same_v<decltype(&quillmarDecodeImage), quillmar::DecodeImageFunction>);
  using quillmar::ImageDecoding;
  // Any decoding value other than the two grey ones falls through to colour.
  const int flags = decoding == static_cast<int>(ImageDecoding::grey)           ? cv::IMREAD_GRAYSCALE
                    : decoding == static_cast<int>(ImageDecoding::greyAnyDepth) ? cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH
                                                                                : cv::IMREAD_ANYCOLOR;
  cv::Mat matrix;
  try {
    matrix = cv::imread(path, flags);
  } catch (const cv::Exception&) {
    return 0;  // some decoder failures throw: the file is simply unreadable
  }
  // imread reports a missing or undecodable file by an empty matrix; the outputs are then left
  // unset.
  if (matrix.empty()) return 0;
  *width = matrix.cols;
  *height = matrix.rows;
  *channels = matrix.channels();
  *valueBytes = matrix.depth() == CV_8U ? 1 : matrix.depth() == CV_16U ? 2 : 0;
  // A row of 640 BGR pixels takes 1920 bytes, one of 640 16-bit grey pixels 1280. For other depths
  // valueBytes is 0, so size is 0 and the copy below moves nothing, yet the call still succeeds
  // with a buffer to free.
  const std::size_t rowBytes = static_cast<std::size_t>(matrix.cols) * matrix.channels() * *valueBytes;
  *size = rowBytes * static_cast<std::size_t>(matrix.rows);
  *pixels = static_cast<std::uint8_t*>(std::malloc(*size == 0 ? 1 : *size));
  if (!*pixels) throw std::bad_alloc();  // as the caller's own copy would have ended
  // Copied row by row because a matrix may pad its rows, while the caller expects them packed.
  for (int y = 0; y < matrix.rows; ++y) std::memcpy(*pixels + rowBytes * y, matrix.ptr<std::uint8_t>(y), rowBytes);
  return 1;
}

extern "C" __attribute__((visibility("default"))) int quillmarEncodePixels(const char* path, const std::uint8_t* pixels,
                                                                           int width, int height, int channels,
                                                                           std::uint8_t** bytes, std::size_t* size) {
  static_assert(std::is_same_v<decltype(&quillmarEncodePixels), quillmar::EncodePixelsFunction>);
  std::vector<uchar> encoded;
  try {
    // Every channel count but 3 is taken as grey, one byte per pixel.
    const cv::Mat matrix(height, width, channels == 3 ? CV_8UC3 : CV_8UC1, const_cast<std::uint8_t*>(pixels));
    // The whole path picks the format, as imwrite would pick it.
    if (!cv::imencode(path, matrix, encoded)) return 0;
  } catch (const cv::Exception&) {
    return 0;
  }
  *bytes = static_cast<std::uint8_t*>(std::malloc(encoded.empty() ? 1 : encoded.size()));
  if (!*bytes) throw std::bad_alloc();
  std::memcpy(*bytes, encoded.data(), encoded.size());
  *size = encoded.size();
  return 1;
}

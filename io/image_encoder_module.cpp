// The image encoder module: the only code that touches the image library.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <type_traits>
#include <vector>

#include "io/image_encoder.h"

namespace {

// A reason longer than errorSize - 1 characters is cut and still terminated; with errorSize 0 the
// buffer is left alone.
void setError(char* error, std::size_t errorSize, const char* reason) {
  if (errorSize > 0) std::snprintf(error, errorSize, "%s", reason);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int quillmarEncodeLabelImage(
    const char* path, const std::uint8_t* labels, int W, int H, double scale, double shift,
    std::uint8_t** bytes, std::size_t* size, char* error, std::size_t errorSize) {
  // The loader casts the untyped pointer from dlsym to this function type, so a signature that no
  // longer matched would show only at the call; here it stops the build.
  static_assert(std::is_same_v<decltype(&quillmarEncodeLabelImage), quillmar::EncodeLabelImageFunction>);
  std::vector<uchar> encoded;
  try {
    // Wraps the caller's bytes without a copy, as H rows of W with no padding. convertTo writes
    // into image, so the labels stay unchanged despite the const_cast.
    const cv::Mat map(H, W, CV_8UC1, const_cast<std::uint8_t*>(labels));
    cv::Mat image;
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
  // At least one byte was asked for, so null means out of memory even when encoded is empty.
  if (!*bytes) {
    setError(error, errorSize, std::strerror(ENOMEM));
    return 0;
  }
  std::memcpy(*bytes, encoded.data(), encoded.size());
  *size = encoded.size();
  return 1;
}

#include "io/label_output.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "io/image_encoder.h"
#include "io/pending_file.h"
#include "io/png_label_image.h"

namespace quillmar {
namespace {

// Writes all of bytes to path by way of a temporary file.
WriteOutcome replaceWithBytes(const char* path, const void* bytes, std::size_t size) {
  PendingFile file;
  if (beginPendingFile(file, path)) writePendingFile(file, bytes, size);
  return pendingFileOutcome(file);
}

}  // namespace

WriteOutcome writeLabelImage(const char* path, const std::uint8_t* labels, int W, int H, double scale, double shift) {
  if (!path || !labels) return {};
  if (namesPngImage(path)) {
    std::vector<std::uint8_t> encoded;
    std::string reason;
    if (!encodeLabelPng(labels, W, H, scale, shift, encoded, reason)) return {false, reason};
    return replaceWithBytes(path, encoded.data(), encoded.size());
  }
  const ImageEncoder& encoder = imageEncoder();
  if (!encoder.encode) return {false, encoder.error};
  std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  char reason[512] = "";
  if (!encoder.encode(path, labels, W, H, scale, shift, &bytes, &size, reason, sizeof reason)) return {false, reason};
  WriteOutcome outcome = replaceWithBytes(path, bytes, size);
  std::free(bytes);
  return outcome;
}

double labelImageScale(int L) { return L > 1 ? static_cast<double>(-255 / (L - 1)) : 0.0; }

}  // namespace quillmar

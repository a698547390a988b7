/*
 * Turns a label map into text or image bytes and puts them in place through a PendingFile: begin,
 * write, then finish, whose result decides success. Text goes out in buffered pieces, while an
 * image is complete in memory before its file is begun, so a failed encoding starts no file. PNG
 * paths are encoded directly; other paths use the encoder from imageEncoder(), which may first
 * have to load.
 */
#include "io/label_output.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io/image_encoder.h"
#include "io/pending_file.h"
#include "io/png_label_image.h"

namespace quillmar {
namespace {

constexpr std::size_t kTextBufferBytes = std::size_t{1} << 20;

// The "%d  " text of every byte value, formatted once.
struct LabelTexts {
  std::array<std::array<char, 8>, 256> text{};
  std::array<std::size_t, 256> length{};
  LabelTexts() {
    for (int label = 0; label < 256; ++label) {
      char formatted[30];
      const int n = std::snprintf(formatted, sizeof formatted, "%d  ", label);
      std::memcpy(text[label].data(), formatted, static_cast<std::size_t>(n));
      length[label] = static_cast<std::size_t>(n);
    }
  }
};

// Writes all of bytes to path by way of a temporary file, or names the
// failure on standard error.
bool replaceWithBytes(const char* path, const char* what, const void* bytes, std::size_t size) {
  PendingFile file;
  if (beginPendingFile(file, path)) writePendingFile(file, bytes, size);
  // Finishing follows a failed begin too, so every failure is reported from one place.
  if (finishPendingFile(file)) return true;
  reportUnwritable(path, what, pendingFileFailure(file));
  return false;
}

}  // namespace

bool writeLabelText(const char* path, const std::uint8_t* labels, int W, int H) {
  if (!path || !labels) return false;
  static const LabelTexts texts;
  PendingFile file;
  if (beginPendingFile(file, path)) {
    std::vector<char> buffer(kTextBufferBytes);
    std::size_t used = 0;
    const std::uint8_t* label = labels;
    for (int y = 0; y < H && file.error == 0; ++y) {
      for (int x = 0; x < W; ++x, ++label) {
        // A whole 8-byte slot is copied although at most 5 bytes count, so 8 must be free. Label 7
        // advances used by 3, and the next copy overwrites the other 5 bytes.
        if (buffer.size() - used < 8) {
          writePendingFile(file, buffer.data(), used);
          used = 0;
        }
        std::memcpy(buffer.data() + used, texts.text[*label].data(), 8);
        used += texts.length[*label];
      }
      if (buffer.size() - used < 2) {
        writePendingFile(file, buffer.data(), used);
        used = 0;
      }
      buffer[used++] = '\r';
      buffer[used++] = '\n';
    }
    // Sends what is left since the last flush; without it the end of the table would be lost.
    writePendingFile(file, buffer.data(), used);
  }
  if (finishPendingFile(file)) return true;
  reportUnwritable(path, "label text", pendingFileFailure(file));
  return false;
}

bool writeLabelImage(const char* path, const std::uint8_t* labels, int W, int H, double scale,
                     double shift) {
  if (!path || !labels) return false;
  if (namesPngImage(path)) {
    std::vector<std::uint8_t> encoded;
    std::string reason;
    if (!encodeLabelPng(labels, W, H, scale, shift, encoded, reason)) {
      reportUnwritable(path, "label image", reason.c_str());
      return false;
    }
    return replaceWithBytes(path, "label image", encoded.data(), encoded.size());
  }
  const ImageEncoder& encoder = imageEncoder();
  if (!encoder.encode) {
    reportUnwritable(path, "label image", encoder.error);
    return false;
  }
  std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  char reason[512] = "";
  if (!encoder.encode(path, labels, W, H, scale, shift, &bytes, &size, reason, sizeof reason)) {
    reportUnwritable(path, "label image", reason);
    return false;
  }
  const bool written = replaceWithBytes(path, "label image", bytes, size);
  // The encoder allocated this with malloc, so it is freed here whether or not the write
  // succeeded.
  std::free(bytes);
  return written;
}

// The division is done in integers and truncates toward zero: L = 16 gives -17, L = 20 gives -13,
// and L above 256 gives 0. The test on L also keeps L = 1 from dividing by zero.
double labelImageScale(int L) { return L > 1 ? static_cast<double>(-255 / (L - 1)) : 0.0; }

}  // namespace quillmar

#include "io/label_output.h"

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "io/image_encoder.h"
#include "io/pending_file.h"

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
void replaceWithBytes(const char* path, const char* what, const void* bytes, std::size_t size) {
  PendingFile file;
  if (beginPendingFile(file, path)) writePendingFile(file, bytes, size);
  if (!finishPendingFile(file)) reportUnwritable(path, what, pendingFileFailure(file));
}

struct ImageEncoder {
  EncodeLabelImageFunction encode = nullptr;
  std::string error;  // why encode is null
};

std::string folderOfExecutable() {
  std::error_code ignored;
  return std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path().string();
}

// Looks for the module beside the executable first, then where the build
// put it (for programs such as the tests that live elsewhere).
ImageEncoder loadImageEncoder() {
  ImageEncoder encoder;
  std::string candidates[] = {folderOfExecutable() + "/" + kImageEncoderModule, QUILLMAR_IMAGE_MODULE_PATH};
  for (const std::string& candidate : candidates) {
    // Never closed: the module stays until the process ends.
    void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      if (encoder.error.empty()) encoder.error = dlerror();
      continue;
    }
    encoder.encode = reinterpret_cast<EncodeLabelImageFunction>(dlsym(module, kImageEncoderSymbol));
    if (encoder.encode) return encoder;
    encoder.error = std::string("the image module has no ") + kImageEncoderSymbol;
  }
  return encoder;
}

std::mutex encoderMutex;
std::future<ImageEncoder> pendingEncoder;
std::optional<ImageEncoder> loadedEncoder;

const ImageEncoder& imageEncoder() {
  std::lock_guard<std::mutex> lock(encoderMutex);
  if (!loadedEncoder) loadedEncoder = pendingEncoder.valid() ? pendingEncoder.get() : loadImageEncoder();
  return *loadedEncoder;
}

}  // namespace

void preloadImageEncoder() {
  std::lock_guard<std::mutex> lock(encoderMutex);
  if (loadedEncoder || pendingEncoder.valid()) return;
  try {
    pendingEncoder = std::async(std::launch::async, loadImageEncoder);
  } catch (const std::system_error&) {
    // No thread to spare: the encoder loads when the image is written.
  }
}

void awaitImageEncoder() {
  std::lock_guard<std::mutex> lock(encoderMutex);
  if (pendingEncoder.valid()) pendingEncoder.wait();
}

void writeLabelText(const char* path, const std::uint8_t* labels, int W, int H) {
  if (!path || !labels) return;
  static const LabelTexts texts;
  PendingFile file;
  if (beginPendingFile(file, path)) {
    std::vector<char> buffer(kTextBufferBytes);
    std::size_t used = 0;
    const std::uint8_t* label = labels;
    for (int y = 0; y < H && file.error == 0; ++y) {
      for (int x = 0; x < W; ++x, ++label) {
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
    writePendingFile(file, buffer.data(), used);
  }
  if (!finishPendingFile(file)) reportUnwritable(path, "label text", pendingFileFailure(file));
}

void writeLabelImage(const char* path, const std::uint8_t* labels, int W, int H, double scale,
                     double shift) {
  if (!path || !labels) return;
  const ImageEncoder& encoder = imageEncoder();
  if (!encoder.encode) {
    reportUnwritable(path, "label image", encoder.error);
    return;
  }
  std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  char reason[512] = "";
  if (!encoder.encode(path, labels, W, H, scale, shift, &bytes, &size, reason, sizeof reason)) {
    reportUnwritable(path, "label image", reason);
    return;
  }
  replaceWithBytes(path, "label image", bytes, size);
  std::free(bytes);
}

double labelImageScale(int L) { return L > 1 ? static_cast<double>(-255 / (L - 1)) : 0.0; }

}  // namespace quillmar

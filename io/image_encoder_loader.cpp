// Finds and loads the image encoder module next to the running executable.
#include <dlfcn.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "io/image_encoder.h"

namespace quillmar {
namespace {

// The folder of the running program, from /proc/self/exe; empty when the
// system does not say.
std::string folderOfExecutable() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : executable.parent_path().string();
}

ImageEncoder loadImageEncoder() {
  ImageEncoder encoder;
  const std::string folder = folderOfExecutable();
  if (folder.empty()) {
    encoder.error = std::string("the folder of the running program is unknown, so ") + kImageEncoderModule +
                    " cannot be found";
    return encoder;
  }
  for (const std::string& candidate : imageEncoderCandidates(folder)) {
    std::error_code ignored;
    if (!std::filesystem::exists(candidate, ignored)) continue;
    // Never closed: the module stays until the process ends.
    void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      encoder.error = dlerror();
      return encoder;
    }
    encoder.encode = reinterpret_cast<EncodeLabelImageFunction>(dlsym(module, kImageEncoderSymbol));
    encoder.decode = reinterpret_cast<DecodeImageFunction>(dlsym(module, kImageDecoderSymbol));
    encoder.encodePixels = reinterpret_cast<EncodePixelsFunction>(dlsym(module, kPixelEncoderSymbol));
    for (const auto& [found, symbol] : {std::pair<bool, const char*>{encoder.encode != nullptr, kImageEncoderSymbol},
                                        {encoder.decode != nullptr, kImageDecoderSymbol},
                                        {encoder.encodePixels != nullptr, kPixelEncoderSymbol}}) {
      if (!found && encoder.error.empty()) encoder.error = candidate + " has no " + symbol;
    }
    return encoder;
  }
  encoder.error = std::string(kImageEncoderModule) + " is neither in " + folder + " nor in " + folder +
                  "/../lib/quillmar";
  return encoder;
}

std::mutex encoderMutex;
std::future<ImageEncoder> pendingEncoder;
std::optional<ImageEncoder> loadedEncoder;

}  // namespace

std::vector<std::string> imageEncoderCandidates(const std::string& executableFolder) {
  const std::filesystem::path folder(executableFolder);
  return {(folder / kImageEncoderModule).string(), (folder / ".." / "lib" / "quillmar" / kImageEncoderModule).string()};
}

const ImageEncoder& imageEncoder() {
  std::lock_guard<std::mutex> lock(encoderMutex);
  if (!loadedEncoder) loadedEncoder = pendingEncoder.valid() ? pendingEncoder.get() : loadImageEncoder();
  return *loadedEncoder;
}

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

}  // namespace quillmar

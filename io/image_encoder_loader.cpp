// Finds and loads the image encoder module next to the running executable.
#include <dlfcn.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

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

// The folder of the shared object this code was linked into (the Python
// extension quillmar._files); empty when it is the executable itself.
std::string folderOfThisObject() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&folderOfThisObject), &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code error;
  const std::filesystem::path object = std::filesystem::canonical(info.dli_fname, error);
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || object == executable) return {};
  return object.parent_path().string();
}

ImageEncoder loadImageEncoder() {
  ImageEncoder encoder;
  const std::string folder = folderOfExecutable();
  if (folder.empty()) {
    encoder.error = std::string("the folder of the running program is unknown, so ") + kImageEncoderModule +
                    " cannot be found";
    return encoder;
  }
  std::vector<std::string> candidates = imageEncoderCandidates(folder);
  // A program's own folders first; then, for a shared object that holds
  // this code (a Python extension, whose program is the interpreter), its
  // folder.
  if (const std::string objectFolder = folderOfThisObject(); !objectFolder.empty()) {
    for (const std::string& candidate : imageEncoderCandidates(objectFolder)) candidates.push_back(candidate);
  }
  for (const std::string& candidate : candidates) {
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

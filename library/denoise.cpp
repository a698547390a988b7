// denoise: the pipeline's image restoration (restoration/image_restoration.h)
// with its faults as the documented exceptions.
#include "quillmar/denoise.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "restoration/image_restoration.h"

namespace quillmar {

namespace {

// The public options are the pipeline's, field for field.
RestoreImageOptions restoreOptions(const DenoiseOptions& options) {
  RestoreImageOptions restore;
  restore.levels = options.levels;
  restore.sigma = options.sigma;
  restore.weight = options.weight;
  restore.truncate = options.truncate;
  restore.iterations = options.iterations;
  restore.threads = options.threads;
  return restore;
}

}  // namespace

// The converted options select the pipeline's own validate overload, so this call does not recurse
// into itself.
std::string validate(const DenoiseOptions& options) { return validate(restoreOptions(options)); }

DenoisedImage denoise(const std::uint8_t* pixels, int width, int height, int channels, std::ptrdiff_t stride,
                      const DenoiseOptions& options) {
  // An empty function stands for "never stop". Sending both forms through the same body keeps
  // their checks and pixels the same.
  return denoise(pixels, width, height, channels, stride, options, std::function<bool()>());
}

DenoisedImage denoise(const std::uint8_t* pixels, int width, int height, int channels, std::ptrdiff_t stride,
                      const DenoiseOptions& options, const std::function<bool()>& stopRequested) {
  const RestoreImageOptions restore = restoreOptions(options);
  // Image and options are checked together before the solve starts, so a refused call costs no
  // restoration work.
  if (const std::string fault = restoreImageFault(pixels, width, height, channels, stride, restore); !fault.empty())
    throw std::invalid_argument("quillmar::denoise: " + fault);
  RestoredImage restored = restoreImage(pixels, width, height, channels, stride, restore, stopRequested);
  // No pixels means the call was stopped. The default record goes back whole, with width and
  // height 0, so a stopped call never reports a size without the pixels to match.
  if (restored.pixels.empty()) return DenoisedImage();
  DenoisedImage result;
  result.width = restored.width;
  result.height = restored.height;
  result.channels = restored.channels;
  // The buffer is moved, not copied, so a large result is not held twice.
  result.pixels = std::move(restored.pixels);
  result.sigma = restored.sigma;
  return result;
}

}  // namespace quillmar

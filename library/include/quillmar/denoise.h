#pragma once
// Restoration as a library call: a noisy 8-bit image in, the restored
// 8-bit image out, solved by the same belief propagation as solveLabels.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillmar {

struct DenoiseOptions {
  int levels = 256;         // grey levels of the result, 2 to 256: level k is round(k * 255 / (levels - 1))
  float sigma = 0.0f;       // the noise's standard deviation in grey levels; 0: estimated from the image
  float weight = 0.0f;      // S, the data cost's factor; 0: 1
  float truncate = 0.0f;    // T, squared grey differences above it cost S * T; 0: from sigma
  int iterations = 0;       // sweeps per grid level, 0 to 1000 (a bound on one call's time); 0: the default
  int threads = 0;          // 0 to 256 (the worker pool's most); 0: one per core
};

// What is wrong with options, as a sentence naming the field ("levels must
// be 2 to 256, not 1"); empty when nothing is. The check denoise makes of
// its options (after those of the image), and the one quillmar-costs
// denoise and the Python binding make.
std::string validate(const DenoiseOptions& options);

struct DenoisedImage {
  int width = 0;
  int height = 0;
  int channels = 1;                  // as given: 1 or 3
  std::vector<std::uint8_t> pixels;  // row-major, channels interleaved, no padding
  float sigma = 0.0f;                // the noise level used (the given one or the estimate; per channel, averaged)
};

// pixels: height rows of width * channels bytes, stride bytes apart
// (stride >= width * channels); channels 1 (grey) or 3 (colour, any order:
// restored as the mean of the three and two differences, the differences
// smoothed twice as hard, all weakened across the edges of the mean), then
// at levels above the labels (as by default) refined by a Wiener filter in
// a sliding cosine transform, the labelling its pilot. A large image is
// solved in overlapping tiles, so 1920 x 1080 colour takes about half a
// gigabyte.
//
// Prints nothing. Throws std::invalid_argument naming the argument when a
// size is below 1, channels is not 1 or 3, the stride is too small, pixels
// is null, levels is outside 2..256, sigma, weight or truncate is negative,
// NaN or infinite, iterations is outside 0..1000 or threads outside 0..256
// (validate's faults), and std::bad_alloc when the problem does not fit in
// memory.
DenoisedImage denoise(const std::uint8_t* pixels, int width, int height, int channels, std::ptrdiff_t stride,
                      const DenoiseOptions& options);

// The same, stoppable: stopRequested is called on the calling thread before
// every pass of sweeps and may stop the call by returning true. A stopped
// call returns an image with no pixels (a finished one has width * height *
// channels), throws nothing on account of the stop and leaves no memory
// behind. A call that is not stopped returns the very pixels of the call
// above; an empty stopRequested is never called.
DenoisedImage denoise(const std::uint8_t* pixels, int width, int height, int channels, std::ptrdiff_t stride,
                      const DenoiseOptions& options, const std::function<bool()>& stopRequested);

}  // namespace quillmar

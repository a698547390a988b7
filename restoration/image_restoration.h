#pragma once
// A noisy 8-bit image in, the restored 8-bit image out: what the library's
// denoise and quillmar-costs denoise both run.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillmar {

// The most sweeps per level a restoration takes: far past where the labels
// settle (the default is a few dozen), and a bound on how long one call runs.
inline constexpr int kMaxDenoiseIterations = 1000;

struct RestoreImageOptions {
  int levels = 256;       // grey levels of the result, 2 to 256: level k is round(k * 255 / (levels - 1))
  float sigma = 0.0f;     // the noise's standard deviation in grey levels; 0: estimated from the image
  float weight = 0.0f;    // S, the data cost's factor; 0: 1
  float truncate = 0.0f;  // T, squared grey differences above it cost S * T; 0: from sigma
  int iterations = 0;     // sweeps per grid level, 0 to kMaxDenoiseIterations; 0: the default
  int threads = 0;        // 0 to kMaxWorkerThreads; 0: one per core
};

struct RestoredImage {
  int width = 0;
  int height = 0;
  int channels = 1;                  // as given: 1 or 3
  std::vector<std::uint8_t> pixels;  // row-major, channels interleaved, no padding
  float sigma = 0.0f;                // the noise level used (given or estimated; per channel, averaged)
};

// What is wrong with the options ("levels must be 2 to 256, not 1"), or the
// empty text when nothing is: the one check of the restoration's options,
// which the library's, Python's and quillmar-costs' denoise all make.
std::string validate(const RestoreImageOptions& options);

// What is wrong with the arguments ("channels must be 1 or 3, not 2"), the
// options' validate last, or the empty text when nothing is.
std::string restoreImageFault(const std::uint8_t* pixels, int width, int height, int channels, std::ptrdiff_t stride,
                              const RestoreImageOptions& options);

// pixels: height rows of width * channels bytes, stride bytes apart, as
// restoreImageFault accepts them; channels 1 (grey) or 3 (colour, any
// order: restored as luma, the mean of the three, and two chroma planes,
// (c0 - c2) / 2 and (c0 - 2 c1 + c2) / 4, smoothed harder, all weakened
// across the edges of the luma). At more levels than the final pass's
// labels each plane's labelling is then refined in the transform domain
// (refineRestoration in restoration/transform_wiener.h); at fewer the
// labels are the result. Throws std::bad_alloc when the problem
// does not fit in memory. stopRequested, when given, is asked on the
// calling thread before every pass of sweeps of every solve; once it answers
// true the call returns an empty image (no pixels) at once. It never changes
// the pixels of a call it lets finish.
RestoredImage restoreImage(const std::uint8_t* pixels, int width, int height, int channels, std::ptrdiff_t stride,
                           const RestoreImageOptions& options, const std::function<bool()>& stopRequested = {});

// The solver's bytes a pixel and label: five float buffers on level 0 and a
// third more for the coarse levels.
inline constexpr std::uint64_t kSolverBytesPerPixelLabel = 27;
// Pixels solved beyond a tile's core on each side: the messages that reach
// the core from farther are too weak to move its values by a grey level
// (16 instead of 32 moved 1920 x 1080 colour by under 0.001 dB).
inline constexpr int kTileMargin = 16;
// How restoreImage lays the work out; the defaults are what it runs.
struct RestoreLayout {
  // A plane whose solver would take more is solved in overlapping tiles:
  // 512 MiB keeps 1920 x 1080 colour near 0.5 GB, and 512 x 512 whole up
  // to 75 labels (sigma above about 14).
  std::uint64_t tileBytes = std::uint64_t{512} << 20;
  // Colour as luma and two chroma planes (false: each channel on its own).
  bool lumaChroma = true;
  // The chroma planes' smoothing against the luma's.
  float chromaSmoothing = 2.0f;
  // Each tile is solved over the labels of its pixels' rough values (the
  // 3 x 3 means for the first pass and the chroma, the first pass's result
  // for the final pass of the grey image or the luma), bandReach times the
  // plane's noise level beyond them on either side, not over every grey
  // level; 0: every label. From 1 to 3 the table's PSNR moved by at most
  // 0.001 dB (bench/README.md).
  float bandReach = 2.0f;
};
RestoredImage restoreImage(const std::uint8_t* pixels, int width, int height, int channels, std::ptrdiff_t stride,
                           const RestoreImageOptions& options, const RestoreLayout& layout,
                           const std::function<bool()>& stopRequested = {});

}  // namespace quillmar

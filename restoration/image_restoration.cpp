// An image restored by belief propagation, every channel a restoration
// labelling (restoration/restoration.h). A quick first pass finds the edges; the
// final pass smooths with the messages across them weakened, and reads each
// pixel's grey value off its beliefs, between the labels, so the output has
// the full 8-bit precision at far fewer labels than 256.
#include "restoration/image_restoration.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <new>
#include <string>
#include <utility>

#include "parallel/worker_pool.h"
#include "restoration/noise_estimate.h"
#include "restoration/restoration.h"
#include "solver/belief_solver.h"
#include "solver/schedule.h"

namespace quillmar {
namespace {

// The result level nearest to a grey value, as its 8-bit value.
std::uint8_t nearestLevel(float value, int levels) {
  const double level = std::clamp(std::nearbyint(value * (levels - 1) / 255.0), 0.0, static_cast<double>(levels - 1));
  return static_cast<std::uint8_t>(std::lround(level * 255.0 / (levels - 1)));
}

struct Pass {
  int labels = 0;
  int iterations = 0;
  float smoothing = 1.0f;     // factor of the energy's smoothness
  float temperature = 0.0f;   // of the belief mean
  const float* bounds = nullptr;
};

// Restores one plane of width * height greys into out[i * outStep]; false,
// with out untouched, when stopRequested (null: never) stopped the solve.
bool restorePlane(const std::vector<std::uint8_t>& plane, int width, int height, double sigma,
                  const RestoreImageOptions& options, const Pass& pass, std::uint8_t* out, int outStep,
                  const std::function<bool()>* stopRequested) {
  const int L = std::min(options.levels, pass.labels);
  const RestoreEnergy energy = restoreEnergy(sigma, L, options.weight, options.truncate, pass.smoothing);
  const std::vector<float> costsByGrey = restoreCostsByGrey(energy.costs);

  BeliefSolver solver(width, height, L, pass.bounds != nullptr);
  if (solver.allocFailed()) throw std::bad_alloc();
  float* data = solver.buffer(dataCost, 0);
  const std::int64_t pixels = solver.pixelCount;
  parallelFor(pixels, taskGrain(pixels, L, 1 << 18), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i)
      std::copy_n(costsByGrey.data() + static_cast<std::size_t>(plane[i]) * L, L, data + i * L);
  });
  // The stop's answer is kept: solve returns alike whether it was stopped
  // or finished.
  bool stopped = false;
  const std::function<bool()> watch = [&] { return stopped = stopped || (*stopRequested)(); };
  solve(solver, truncatedLinear(energy.c_cost, energy.d_cost), pass.iterations, pass.bounds, nullptr,
        SweepKernel::fast, stopRequested ? &watch : nullptr);
  if (solver.allocFailed()) throw std::bad_alloc();
  if (stopped) return false;

  const float* above = solver.buffer(fromAbove, 0);
  const float* below = solver.buffer(fromBelow, 0);
  const float* left = solver.buffer(fromLeft, 0);
  const float* right = solver.buffer(fromRight, 0);
  parallelFor(pixels, taskGrain(pixels, 8 * L, 1 << 18), [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> beliefs(L);
    for (std::int64_t i = begin; i < end; ++i) {
      const std::int64_t at = i * L;
      // Summed in the label decision's order.
      for (int k = 0; k < L; ++k)
        beliefs[k] = (((above[at + k] + data[at + k]) + below[at + k]) + left[at + k]) + right[at + k];
      out[i * outStep] = nearestLevel(beliefMean(beliefs.data(), L, pass.temperature), options.levels);
    }
  });
  return true;
}

}  // namespace

namespace {

// A float option where 0 means "from the image": NaN or infinity would turn
// every cost into NaN or infinity, and the image into one grey.
std::string finiteFault(float value, const char* name) {
  if (std::isfinite(value) && value >= 0.0f) return {};
  return std::string(name) + " must be a finite number of at least 0 (0: from the image), not " +
         std::to_string(value);
}

}  // namespace

std::string validate(const RestoreImageOptions& options) {
  if (options.levels < 2 || options.levels > 256)
    return "levels must be 2 to 256, not " + std::to_string(options.levels);
  for (const auto& [value, name] : {std::pair{options.sigma, "sigma"}, std::pair{options.weight, "weight"},
                                    std::pair{options.truncate, "truncate"}})
    if (std::string fault = finiteFault(value, name); !fault.empty()) return fault;
  if (options.iterations < 0 || options.iterations > kMaxDenoiseIterations)
    return "iterations must be 0 (the default) to " + std::to_string(kMaxDenoiseIterations) + ", not " +
           std::to_string(options.iterations);
  if (options.threads < 0 || options.threads > kMaxWorkerThreads)
    return "threads must be 0 (one per core) to " + std::to_string(kMaxWorkerThreads) + ", not " +
           std::to_string(options.threads);
  return {};
}

std::string restoreImageFault(const std::uint8_t* pixels, int width, int height, int channels, std::ptrdiff_t stride,
                              const RestoreImageOptions& options) {
  if (width < 1) return "width must be at least 1, not " + std::to_string(width);
  if (height < 1) return "height must be at least 1, not " + std::to_string(height);
  if (channels != 1 && channels != 3) return "channels must be 1 or 3, not " + std::to_string(channels);
  if (stride < static_cast<std::ptrdiff_t>(width) * channels)
    return "stride must be at least width * channels = " +
           std::to_string(static_cast<std::ptrdiff_t>(width) * channels) + ", not " +
           std::to_string(stride);
  if (!pixels) return "pixels must not be null";
  return validate(options);
}

RestoredImage restoreImage(const std::uint8_t* pixels, int width, int height, int channels, std::ptrdiff_t stride,
                           const RestoreImageOptions& options, const std::function<bool()>& stopRequested) {
  const std::function<bool()>* stop = stopRequested ? &stopRequested : nullptr;
  ScopedWorkerCount threads(options.threads);
  const std::size_t count = static_cast<std::size_t>(width) * height;
  std::vector<std::vector<std::uint8_t>> planes(channels, std::vector<std::uint8_t>(count));
  std::vector<double> sigmas(channels);
  for (int c = 0; c < channels; ++c) {
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* row = pixels + y * stride + c;
      for (int x = 0; x < width; ++x) planes[c][static_cast<std::size_t>(y) * width + x] = row[x * channels];
    }
    sigmas[c] = options.sigma > 0.0f ? options.sigma : estimateNoiseSigma(planes[c].data(), width, height, width);
  }

  // The edges come from the grey image, or from the mean of the three
  // channels, whose noise is that of one channel over the root of three.
  std::vector<std::uint8_t> grey = planes[0];
  double greySigma = sigmas[0];
  if (channels == 3) {
    for (std::size_t i = 0; i < count; ++i)
      grey[i] = static_cast<std::uint8_t>((planes[0][i] + planes[1][i] + planes[2][i] + 1) / 3);
    greySigma = std::sqrt((sigmas[0] * sigmas[0] + sigmas[1] * sigmas[1] + sigmas[2] * sigmas[2]) / 9.0);
  }
  std::vector<std::uint8_t> pilot(count);
  if (!restorePlane(grey, width, height, greySigma, options, Pass{pilotLabels(greySigma), kPilotSweeps, 1.0f, denoiseTemperature(greySigma, options.weight), nullptr},
               pilot.data(), 1, stop))
    return RestoredImage();
  const std::vector<float> bounds = restoreEdgeBounds(pilot, width, height, greySigma);
  const float smoothing = kBoundedSmoothing * smoothImageFactor(pilot, width, height);

  RestoredImage result;
  result.width = width;
  result.height = height;
  result.channels = channels;
  result.pixels.resize(count * channels);
  double sigmaSum = 0.0;
  for (int c = 0; c < channels; ++c) {
    const Pass final{denoiseLabels(sigmas[c]), options.iterations > 0 ? options.iterations : kDenoiseSweeps, smoothing,
                     denoiseTemperature(sigmas[c], options.weight), bounds.data()};
    if (!restorePlane(planes[c], width, height, sigmas[c], options, final, result.pixels.data() + c, channels, stop))
      return RestoredImage();
    sigmaSum += sigmas[c];
  }
  result.sigma = static_cast<float>(sigmaSum / channels);
  return result;
}

}  // namespace quillmar

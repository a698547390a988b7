// denoise: each channel is a restoration labelling (pipeline/restoration.h)
// solved by belief propagation at a moderate number of labels; the result
// reads each pixel's grey value off its beliefs, between the labels, so
// the output has the full 8-bit precision the caller asked for.
#include "quillmar/denoise.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "parallel/worker_pool.h"
#include "pipeline/noise_estimate.h"
#include "pipeline/restoration.h"
#include "solver/belief_solver.h"
#include "solver/schedule.h"

namespace quillmar {
namespace {

float tuned(const char* name, float value) {
  const char* text = std::getenv(name);
  return text ? static_cast<float>(std::atof(text)) : value;
}

// Labels the solver uses at most. The beliefs between two labels place a
// pixel's value to well under a grey level, so 64 labels (a step of about
// four grey levels) restore as well as 256 at a quarter of the work.
constexpr int kDenoiseLabels = 64;
// The temperature of the belief mean, in units of 2 S sigma^2 (the data
// cost's scale for a unit of noise).
constexpr float kBeliefTemperature = 1.34f;

int labelsFor(double sigma) {
  const double step = tuned("QM_STEP", 0.25f) * std::max(sigma, 1.0);
  return static_cast<int>(std::clamp(std::ceil(255.0 / step) + 1.0, 64.0, 256.0));
}

void refuse(const std::string& text) { throw std::invalid_argument("quillmar::denoise: " + text); }

// The result level nearest to a grey value, as its 8-bit value.
std::uint8_t nearestLevel(float value, int levels) {
  const float step = 255.0f / static_cast<float>(levels - 1);
  const float level = std::clamp(std::nearbyint(value / step), 0.0f, static_cast<float>(levels - 1));
  return static_cast<std::uint8_t>(std::lround(level * 255.0 / (levels - 1)));
}

// Restores one plane of width * height greys into out[i * outStep].
void restorePlane(const std::vector<std::uint8_t>& plane, int width, int height, double sigma,
                  const DenoiseOptions& options, const float* bounds, std::uint8_t* out, int outStep, int labels, float smoother) {
  const int L = std::min(options.levels, labels);
  RestoreEnergy energy = restoreEnergy(sigma, L, options.weight, options.truncate);
  energy.c_cost *= smoother;
  energy.d_cost *= smoother;
  const int iterations = options.iterations > 0 ? options.iterations : energy.iterations;
  const std::vector<float> costsByGrey = restoreCostsByGrey(energy.costs);

  BeliefSolver solver(width, height, L, bounds != nullptr);
  if (solver.allocFailed) throw std::bad_alloc();
  float* data = solver.buffer(dataCost, 0);
  const std::int64_t pixels = solver.pixelCount;
  parallelFor(pixels, taskGrain(pixels, L, 1 << 18), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i)
      std::copy_n(costsByGrey.data() + static_cast<std::size_t>(plane[i]) * L, L, data + i * L);
  });
  solve(solver, energy.c_cost, iterations, bounds, energy.d_cost, nullptr);
  if (solver.allocFailed) throw std::bad_alloc();

  const float s = static_cast<float>(std::max(sigma, 1.0));
  const float temperature = tuned("QM_TEMP", kBeliefTemperature) * 2.0f * energy.costs.weight * s * std::sqrt(s);
  const float* above = solver.buffer(fromAbove, 0);
  const float* below = solver.buffer(fromBelow, 0);
  const float* left = solver.buffer(fromLeft, 0);
  const float* right = solver.buffer(fromRight, 0);
  parallelFor(pixels, taskGrain(pixels, L * 8, 1 << 18), [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> beliefs(L);
    for (std::int64_t i = begin; i < end; ++i) {
      const std::int64_t at = i * L;
      // The sum in the order the label decision takes it.
      for (int k = 0; k < L; ++k)
        beliefs[k] = (((above[at + k] + data[at + k]) + below[at + k]) + left[at + k]) + right[at + k];
      out[i * outStep] = nearestLevel(beliefMean(beliefs.data(), L, temperature), options.levels);
    }
  });
}

std::vector<float> pilotBounds(const std::vector<std::uint8_t>& pilot, int w, int h, double sigma) {
  const float s = static_cast<float>(std::max(sigma, 1.0));
  const float flat = tuned("QM_BFLAT", 0.3f) * s, span = tuned("QM_BSPAN", 1.5f) * s, top = tuned("QM_BMAX", 0.5f);
  std::vector<float> bounds(pilot.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int here = pilot[y * w + x];
      int step = 0;
      if (x > 0) step = std::max(step, std::abs(here - pilot[y * w + x - 1]));
      if (x + 1 < w) step = std::max(step, std::abs(here - pilot[y * w + x + 1]));
      if (y > 0) step = std::max(step, std::abs(here - pilot[(y - 1) * w + x]));
      if (y + 1 < h) step = std::max(step, std::abs(here - pilot[(y + 1) * w + x]));
      bounds[y * w + x] = top * std::clamp((static_cast<float>(step) - flat) / span, 0.0f, 1.0f);
    }
  return bounds;
}

}  // namespace

DenoisedImage denoise(const std::uint8_t* pixels, int width, int height, int channels, std::ptrdiff_t stride,
                      const DenoiseOptions& options) {
  if (width < 1) refuse("width must be at least 1, not " + std::to_string(width));
  if (height < 1) refuse("height must be at least 1, not " + std::to_string(height));
  if (channels != 1 && channels != 3) refuse("channels must be 1 or 3, not " + std::to_string(channels));
  if (stride < static_cast<std::ptrdiff_t>(width) * channels)
    refuse("stride must be at least width * channels = " + std::to_string(width * channels) + ", not " +
           std::to_string(stride));
  if (!pixels) refuse("pixels must not be null");
  if (options.levels < 2 || options.levels > 256)
    refuse("levels must be 2 to 256, not " + std::to_string(options.levels));
  if (!(options.sigma >= 0.0f) || !(options.weight >= 0.0f) || !(options.truncate >= 0.0f) ||
      options.iterations < 0)
    refuse("sigma, weight, truncate and iterations must not be negative");

  ScopedWorkerCount threads(options.threads);
  DenoisedImage result;
  result.width = width;
  result.height = height;
  result.channels = channels;
  const std::size_t count = static_cast<std::size_t>(width) * height;
  result.pixels.resize(count * channels);
  std::vector<std::uint8_t> plane(count);
  double sigmaSum = 0.0;
  for (int c = 0; c < channels; ++c) {
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* row = pixels + y * stride + c;
      for (int x = 0; x < width; ++x) plane[static_cast<std::size_t>(y) * width + x] = row[x * channels];
    }
    const double sigma = options.sigma > 0.0f ? options.sigma : estimateNoiseSigma(plane.data(), width, height, width);
    sigmaSum += sigma;
    std::vector<float> bounds;
    double smoothFactor = 1.0;
    if (tuned("QM_PILOT", 1) > 0) {
      std::vector<std::uint8_t> pilot(count);
      DenoiseOptions quick = options;
      quick.iterations = static_cast<int>(tuned("QM_PITER", 3));
      restorePlane(plane, width, height, sigma, quick, nullptr, pilot.data(), 1, static_cast<int>(tuned("QM_PLABELS", 32)), tuned("QM_PSHARE", 0.8f));
      bounds = pilotBounds(pilot, width, height, sigma);
      double energy = 0.0;
      for (int y = 0; y < height; ++y)
        for (int x = 0; x + 1 < width; ++x) { const double d = pilot[y * width + x + 1] - pilot[y * width + x]; energy += d * d; }
      for (int y = 0; y + 1 < height; ++y)
        for (int x = 0; x < width; ++x) { const double d = pilot[(y + 1) * width + x] - pilot[y * width + x]; energy += d * d; }
      energy /= std::max(1.0, static_cast<double>(2 * count));
      smoothFactor = std::clamp(std::pow(tuned("QM_G0", 60) / std::max(energy, 1.0), static_cast<double>(tuned("QM_GQ", 0.75))), 1.0, static_cast<double>(tuned("QM_GMAX", 2.0)));
    }
    restorePlane(plane, width, height, sigma, options, bounds.empty() ? nullptr : bounds.data(), result.pixels.data() + c, channels,
                 labelsFor(sigma), static_cast<float>(smoothFactor));
  }
  result.sigma = static_cast<float>(sigmaSum / channels);
  return result;
}

}  // namespace quillmar

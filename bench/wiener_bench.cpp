// The Wiener step of denoise alone (refineRestoration: both passes) on a
// 1920 x 1080 plane, at each noise level's block sizes and thread counts.
//   build/bench/wiener_bench --benchmark_min_time=2s
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "parallel/worker_pool.h"
#include "platform/instruction_sets.h"
#include "restoration/transform_wiener.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// Smooth waves and a sharp edge as the pilot, the same under noise of sigma
// as the noisy plane.
struct Scene {
  std::vector<std::uint8_t> noisy;
  std::vector<float> pilot;
};

Scene scene(double sigma) {
  std::mt19937 generator(7);
  std::normal_distribution<double> noise(0.0, sigma);
  Scene made;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const double value = (x < kWidth / 3 ? 60.0 : 150.0) + 30.0 * std::sin(x * 0.05) * std::cos(y * 0.03);
      made.pilot.push_back(static_cast<float>(value));
      made.noisy.push_back(static_cast<std::uint8_t>(std::clamp(std::lround(value + noise(generator)), 0L, 255L)));
    }
  return made;
}

// Arguments: sigma (10: two 8 x 8 passes; 25: 8 x 8, then 16 x 16 at every
// other position), threads, and 1 for the baseline build of the filter (0:
// the machine's best).
void refineRestorationOnce(benchmark::State& state) {
  const double sigma = static_cast<double>(state.range(0));
  const Scene made = scene(sigma);
  const quillmar::ScopedWorkerCount count(static_cast<int>(state.range(1)));
  const quillmar::ScopedInstructionSetLimit limit(state.range(2) ? quillmar::InstructionSet::generic
                                                                 : quillmar::machineInstructionSets().back());
  for (auto _ : state)
    benchmark::DoNotOptimize(quillmar::refineRestoration(made.noisy, made.pilot, kWidth, kHeight, sigma));
}
BENCHMARK(refineRestorationOnce)->ArgsProduct({{10, 25}, {1, 15}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

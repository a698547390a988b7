// The transform-domain Wiener step: what it keeps, what it takes, and the
// same bits on any number of threads.
#include "restoration/transform_wiener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "parallel/worker_pool.h"
#include "platform/instruction_sets.h"

namespace quillmar::testing {
namespace {

struct Plane {
  std::vector<float> clean;
  std::vector<std::uint8_t> noisy;
};

// Stripes and a disc under noise of sigma, rounded and clipped.
Plane noisyScene(int w, int h, double sigma, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  Plane plane;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double value = (x - w / 2) * (x - w / 2) + (y - h / 2) * (y - h / 2) < h * h / 9
                               ? 190.0
                               : 90.0 + 40.0 * std::sin(x * 0.7);
      plane.clean.push_back(static_cast<float>(value));
      plane.noisy.push_back(static_cast<std::uint8_t>(std::clamp(std::lround(value + noise(generator)), 0L, 255L)));
    }
  return plane;
}

double rootMeanSquare(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum / a.size());
}

// With the truth as its pilot the filter is close to the ideal one: most
// of the noise goes and the stripes stay; a pilot that is flat where the
// stripes are takes them out with the noise (the pilot decides what is
// signal). Every block size and step covers every pixel, the odd sizes'
// last blocks flush with the edges.
TEST(TransformWiener, KeepsWhatThePilotHoldsAndTakesTheNoise) {
  const int w = 101, h = 67;
  const double sigma = 15.0;
  const Plane plane = noisyScene(w, h, sigma, 3);
  std::vector<float> noisy(plane.noisy.begin(), plane.noisy.end());
  std::vector<float> flat = plane.clean;
  for (std::size_t i = 0; i < flat.size(); ++i)
    if (flat[i] < 150.0f) flat[i] = 90.0f;
  for (const auto& [size, step] : {std::pair{8, 1}, std::pair{8, 3}, std::pair{16, 2}}) {
    const std::vector<float> ideal = transformWiener(plane.noisy, plane.clean, w, h, sigma, size, step);
    ASSERT_EQ(ideal.size(), plane.clean.size());
    EXPECT_LT(rootMeanSquare(ideal, plane.clean), 0.35 * rootMeanSquare(noisy, plane.clean)) << size << " " << step;
    const std::vector<float> flattened = transformWiener(plane.noisy, flat, w, h, sigma, size, step);
    EXPECT_LT(rootMeanSquare(flattened, flat), 0.5 * rootMeanSquare(flat, plane.clean)) << size << " " << step;
  }
}

TEST(TransformWiener, PilotBackWhenNothingToFilter) {
  const Plane plane = noisyScene(20, 7, 10.0, 4);
  std::vector<float> pilot = plane.clean;
  EXPECT_EQ(transformWiener(plane.noisy, pilot, 20, 7, 10.0), pilot);  // lower than a block
  const Plane wide = noisyScene(20, 12, 10.0, 5);
  EXPECT_EQ(transformWiener(wide.noisy, wide.clean, 20, 12, 0.0), wide.clean);
  EXPECT_EQ(transformWiener(wide.noisy, wide.clean, 20, 12, 10.0, 16, 1).size(), wide.clean.size());
  EXPECT_EQ(transformWiener(wide.noisy, wide.clean, 12, 20, 10.0, 16, 1).size(), wide.clean.size());
}

// Rows of blocks spread over the pool and are summed in one order, and
// every instruction set's build of the filter does the same operations.
TEST(TransformWiener, SameBitsOnAnyNumberOfThreadsAndInstructionSet) {
  const int w = 613, h = 41;
  const Plane plane = noisyScene(w, h, 20.0, 6);
  for (const int size : {8, 16}) {
    const std::vector<float> reference = [&] {
      const ScopedInstructionSetLimit limit(InstructionSet::generic);
      const ScopedWorkerCount count(1);
      return transformWiener(plane.noisy, plane.clean, w, h, 20.0, size, size / 8);
    }();
    for (InstructionSet set : machineInstructionSets()) {
      const ScopedInstructionSetLimit limit(set);
      for (int threads : {1, 3, 8}) {
        const ScopedWorkerCount count(threads);
        EXPECT_EQ(transformWiener(plane.noisy, plane.clean, w, h, 20.0, size, size / 8), reference)
            << size << " on " << instructionSetName(set) << ", " << threads << " threads";
      }
    }
  }
}

}  // namespace
}  // namespace quillmar::testing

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

// The filter written plainly, block by block, with each sum in the order
// the filter keeps: along x, then y (each coefficient's products added
// from the first), the gains and their squares' sum in coefficient order,
// back along y then x, and every pixel taking its blocks top row first,
// left to right.
std::vector<float> plainTransformWiener(const std::vector<std::uint8_t>& noisy, const std::vector<float>& pilot,
                                        int width, int height, double sigma, int n, int step, float zero) {
  std::vector<std::vector<float>> basis(n, std::vector<float>(n));
  const double pi = std::acos(-1.0);
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      basis[k][j] = static_cast<float>(std::sqrt((k == 0 ? 1.0 : 2.0) / n) * std::cos(pi * (2 * j + 1) * k / (2.0 * n)));
  const auto starts = [&](int length) {
    std::vector<int> at;
    for (int a = 0; a + n <= length; a += step) at.push_back(a);
    if (at.back() + n < length) at.push_back(length - n);
    return at;
  };
  const float noise = static_cast<float>(sigma * sigma);
  using Block = std::vector<std::vector<float>>;
  const auto forward = [&](const Block& values) {
    Block along(n, std::vector<float>(n)), both(n, std::vector<float>(n));
    for (int i = 0; i < n; ++i)
      for (int l = 0; l < n; ++l) {
        float sum = basis[l][0] * values[i][0];
        for (int j = 1; j < n; ++j) sum += basis[l][j] * values[i][j];
        along[i][l] = sum;
      }
    for (int k = 0; k < n; ++k)
      for (int l = 0; l < n; ++l) {
        float sum = basis[k][0] * along[0][l];
        for (int i = 1; i < n; ++i) sum += basis[k][i] * along[i][l];
        both[k][l] = sum;
      }
    return both;
  };
  std::vector<float> sums(pilot.size(), 0.0f), weightSums(pilot.size(), 0.0f);
  for (const int top : starts(height))
    for (const int left : starts(width)) {
      Block noisyValues(n, std::vector<float>(n)), pilotValues(n, std::vector<float>(n));
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          const std::size_t at = static_cast<std::size_t>(top + i) * width + left + j;
          noisyValues[i][j] = static_cast<float>(noisy[at]) - zero;
          pilotValues[i][j] = pilot[at] - zero;
        }
      Block coefficients = forward(noisyValues);
      const Block guide = forward(pilotValues);
      float gainSum = 0.0f;
      for (int k = 0; k < n; ++k)
        for (int l = 0; l < n; ++l) {
          const float energy = guide[k][l] * guide[k][l];
          const float gain = energy / (energy + noise);
          coefficients[k][l] *= gain;
          gainSum += gain * gain;
        }
      const float weight = 1.0f / std::max(gainSum, 1.0f / (n * n));
      Block half(n, std::vector<float>(n));
      for (int i = 0; i < n; ++i)
        for (int l = 0; l < n; ++l) {
          float sum = basis[0][i] * coefficients[0][l];
          for (int k = 1; k < n; ++k) sum += basis[k][i] * coefficients[k][l];
          half[i][l] = sum;
        }
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          float value = basis[0][j] * half[i][0];
          for (int l = 1; l < n; ++l) value += basis[l][j] * half[i][l];
          const std::size_t at = static_cast<std::size_t>(top + i) * width + left + j;
          sums[at] += weight * value;
          weightSums[at] += weight;
        }
    }
  std::vector<float> out(pilot.size());
  for (std::size_t at = 0; at < out.size(); ++at) out[at] = sums[at] / weightSums[at] + zero;
  return out;
}

// The filter takes blocks many at a time, side by side, and splits rows
// by remainder by the step: the same bits as block by block, on every
// instruction set, for each block size and step, widths that leave a last
// block off the step's grid, and a zero other than 0.
TEST(TransformWiener, SameBitsAsBlockByBlock) {
  struct Case {
    int width, height, size, step;
    float zero;
  };
  for (const Case c : {Case{101, 67, 8, 1, 0.0f}, Case{101, 67, 8, 3, 128.0f}, Case{613, 41, 16, 2, 0.0f},
                       Case{90, 35, 16, 2, 128.0f}, Case{40, 23, 16, 1, 0.0f}, Case{8, 8, 8, 1, 0.0f}}) {
    const Plane plane = noisyScene(c.width, c.height, 20.0, 7);
    const std::vector<float> expected =
        plainTransformWiener(plane.noisy, plane.clean, c.width, c.height, 20.0, c.size, c.step, c.zero);
    for (InstructionSet set : machineInstructionSets()) {
      const ScopedInstructionSetLimit limit(set);
      EXPECT_EQ(transformWiener(plane.noisy, plane.clean, c.width, c.height, 20.0, c.size, c.step, c.zero), expected)
          << c.width << " x " << c.height << ", " << c.size << " every " << c.step << " on " << instructionSetName(set);
    }
  }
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

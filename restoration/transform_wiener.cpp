#include "restoration/transform_wiener.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "parallel/worker_pool.h"

namespace quillmar {
namespace {

constexpr int N = kWienerBlock;
constexpr int kCoefficients = N * N;
// A block's weight is the inverse of its squared gains' sum; the floor keeps
// a block whose gains are all near 0 (a pilot of 0) from outweighing all.
constexpr float kLeastGainSum = 1.0f / kCoefficients;

// The orthonormal cosine transform: coefficient k of x is
// sum_j basis[k][j] x[j].
std::array<std::array<float, N>, N> cosineBasis() {
  std::array<std::array<float, N>, N> basis{};
  const double pi = std::acos(-1.0);
  for (int k = 0; k < N; ++k)
    for (int j = 0; j < N; ++j)
      basis[k][j] = static_cast<float>(std::sqrt((k == 0 ? 1.0 : 2.0) / N) * std::cos(pi * (2 * j + 1) * k / (2.0 * N)));
  return basis;
}

// One image row's transforms along x: rows[l * positions + x] is
// coefficient l of the N values from x on, for x in [begin, end).
template <typename Value>
void transformRow(const Value* row, const std::array<std::array<float, N>, N>& basis, int positions, int begin, int end,
                  float* rows) {
  for (int l = 0; l < N; ++l) {
    float* out = rows + static_cast<std::size_t>(l) * positions;
    for (int x = begin; x < end; ++x) out[x] = 0.0f;
    for (int j = 0; j < N; ++j) {
      const float b = basis[l][j];
      for (int x = begin; x < end; ++x) out[x] += b * static_cast<float>(row[x + j]);
    }
  }
}

}  // namespace

std::vector<float> transformWiener(const std::vector<std::uint8_t>& noisy, const std::vector<float>& pilot, int width,
                                   int height, double sigma) {
  if (width < N || height < N || !(sigma > 0.0)) return pilot;
  const auto basis = cosineBasis();
  const int positions = width - N + 1;  // blocks a row
  const std::size_t rowFloats = static_cast<std::size_t>(N) * positions;
  const float noise = static_cast<float>(sigma * sigma);

  // The last N image rows' transforms along x, a ring indexed by row % N.
  std::vector<float> noisyRows(N * rowFloats), pilotRows(N * rowFloats);
  // One row of blocks back in the image domain: value (i, j) of block x at
  // [(i * N + j) * positions + x], and each block's weight.
  std::vector<float> blocks(kCoefficients * static_cast<std::size_t>(positions)), weights(positions);
  // The sums of the rows that the blocks still reach, a ring like the above.
  std::vector<float> sums(static_cast<std::size_t>(N) * width, 0.0f), weightSums(sums.size(), 0.0f);
  std::vector<float> out(static_cast<std::size_t>(width) * height);

  auto transformRows = [&](int y, int begin, int end) {
    const std::size_t at = static_cast<std::size_t>(y % N) * rowFloats;
    transformRow(noisy.data() + static_cast<std::size_t>(y) * width, basis, positions, begin, end, noisyRows.data() + at);
    transformRow(pilot.data() + static_cast<std::size_t>(y) * width, basis, positions, begin, end, pilotRows.data() + at);
  };
  const std::int64_t grain = taskGrain(positions, 8 * kCoefficients * N, 1 << 15);
  parallelFor(positions, grain, [&](std::int64_t begin, std::int64_t end) {
    for (int y = 0; y + 1 < N; ++y) transformRows(y, static_cast<int>(begin), static_cast<int>(end));
  });

  for (int top = 0; top + N <= height; ++top) {
    parallelFor(positions, grain, [&](std::int64_t first, std::int64_t last) {
      const int begin = static_cast<int>(first), end = static_cast<int>(last), count = end - begin;
      transformRows(top + N - 1, begin, end);
      // This task's blocks, coefficient (k, l) of block begin + b at
      // [(k * N + l) * count + b].
      std::vector<float> noisyBlocks(static_cast<std::size_t>(kCoefficients) * count, 0.0f);
      std::vector<float> pilotBlocks(noisyBlocks.size(), 0.0f), gainSums(count, 0.0f);
      for (int i = 0; i < N; ++i) {
        const std::size_t ring = static_cast<std::size_t>((top + i) % N) * rowFloats;
        for (int k = 0; k < N; ++k) {
          const float b = basis[k][i];
          for (int l = 0; l < N; ++l) {
            const float* noisyIn = noisyRows.data() + ring + static_cast<std::size_t>(l) * positions + begin;
            const float* pilotIn = pilotRows.data() + ring + static_cast<std::size_t>(l) * positions + begin;
            float* noisyOut = noisyBlocks.data() + static_cast<std::size_t>(k * N + l) * count;
            float* pilotOut = pilotBlocks.data() + static_cast<std::size_t>(k * N + l) * count;
            for (int x = 0; x < count; ++x) {
              noisyOut[x] += b * noisyIn[x];
              pilotOut[x] += b * pilotIn[x];
            }
          }
        }
      }
      // The gains, applied in place on the noisy coefficients.
      for (int c = 0; c < kCoefficients; ++c) {
        float* coefficient = noisyBlocks.data() + static_cast<std::size_t>(c) * count;
        const float* guide = pilotBlocks.data() + static_cast<std::size_t>(c) * count;
        for (int x = 0; x < count; ++x) {
          const float energy = guide[x] * guide[x];
          const float gain = energy / (energy + noise);
          coefficient[x] *= gain;
          gainSums[x] += gain * gain;
        }
      }
      // Back along y into the pilot's buffer (no longer needed), then
      // along x into the row's blocks.
      std::vector<float>& half = pilotBlocks;
      std::fill(half.begin(), half.end(), 0.0f);
      for (int i = 0; i < N; ++i)
        for (int k = 0; k < N; ++k) {
          const float b = basis[k][i];
          for (int l = 0; l < N; ++l) {
            const float* in = noisyBlocks.data() + static_cast<std::size_t>(k * N + l) * count;
            float* to = half.data() + static_cast<std::size_t>(i * N + l) * count;
            for (int x = 0; x < count; ++x) to[x] += b * in[x];
          }
        }
      for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
          float* to = blocks.data() + static_cast<std::size_t>(i * N + j) * positions + begin;
          std::fill(to, to + count, 0.0f);
          for (int l = 0; l < N; ++l) {
            const float b = basis[l][j];
            const float* in = half.data() + static_cast<std::size_t>(i * N + l) * count;
            for (int x = 0; x < count; ++x) to[x] += b * in[x];
          }
        }
      for (int x = 0; x < count; ++x) weights[begin + x] = 1.0f / std::max(gainSums[x], kLeastGainSum);
    });

    // Every pixel of the rows the blocks cover takes their values, block
    // by block from the nearest on the left; then the top row is complete
    // (the last row of blocks completes all rows below it too).
    const int finished = top + N == height ? height : top + 1;
    parallelFor(width, taskGrain(width, 2 * kCoefficients, 1 << 14), [&](std::int64_t first, std::int64_t last) {
      for (int x = static_cast<int>(first); x < last; ++x) {
        const int jFirst = std::max(0, x - (positions - 1)), jLast = std::min(N - 1, x);
        for (int i = 0; i < N; ++i) {
          const std::size_t ring = static_cast<std::size_t>((top + i) % N) * width + x;
          float sum = sums[ring], weightSum = weightSums[ring];
          for (int j = jFirst; j <= jLast; ++j) {
            const int block = x - j;
            const float weight = weights[block];
            sum += weight * blocks[static_cast<std::size_t>(i * N + j) * positions + block];
            weightSum += weight;
          }
          sums[ring] = sum;
          weightSums[ring] = weightSum;
        }
        for (int y = top; y < finished; ++y) {
          const std::size_t ring = static_cast<std::size_t>(y % N) * width + x;
          out[static_cast<std::size_t>(y) * width + x] = sums[ring] / weightSums[ring];
          sums[ring] = 0.0f;
          weightSums[ring] = 0.0f;
        }
      }
    });
  }
  return out;
}

}  // namespace quillmar

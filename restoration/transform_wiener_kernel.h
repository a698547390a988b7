#pragma once
// The Wiener step's plane filter as a template, built once per instruction
// set: transform_wiener.cpp at the build's baseline, transform_wiener_avx512.cpp
// with AVX-512. Each file that includes this gets its own copy (an unnamed
// namespace); every copy does the same float operations in the same order
// (no contraction into fused multiply-adds), so all give the same bits.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "parallel/worker_pool.h"

namespace quillmar {

// The AVX-512 build of transformWiener's filter (its arguments checked).
std::vector<float> transformWienerAvx512(const std::vector<std::uint8_t>& noisy, const std::vector<float>& pilot,
                                         int width, int height, double sigma, int blockSize, int step, float zero);

namespace {


// The first value of every block along one side: every step-th from 0,
// and the last block's, flush with the far edge.
std::vector<int> blockStarts(int length, int size, int step) {
  std::vector<int> starts;
  for (int at = 0; at + size <= length; at += step) starts.push_back(at);
  if (starts.back() + size < length) starts.push_back(length - size);
  return starts;
}

template <int N>
std::vector<float> filterPlane(const std::vector<std::uint8_t>& noisy, const std::vector<float>& pilot, int width,
                               int height, double sigma, int step, float zero) {
  constexpr int kCoefficients = N * N;
  // A block's weight is the inverse of its squared gains' sum; the floor
  // keeps a block whose gains are all near 0 (a pilot of 0) from
  // outweighing all.
  constexpr float kLeastGainSum = 1.0f / kCoefficients;
  // The orthonormal cosine transform: coefficient k of x is
  // sum_j basis[k][j] x[j].
  std::array<std::array<float, N>, N> basis{};
  const double pi = std::acos(-1.0);
  for (int k = 0; k < N; ++k)
    for (int j = 0; j < N; ++j)
      basis[k][j] = static_cast<float>(std::sqrt((k == 0 ? 1.0 : 2.0) / N) * std::cos(pi * (2 * j + 1) * k / (2.0 * N)));

  const std::vector<int> across = blockStarts(width, N, step), down = blockStarts(height, N, step);
  const int positions = static_cast<int>(across.size());  // blocks a row
  const std::size_t rowFloats = static_cast<std::size_t>(N) * positions;
  const float noise = static_cast<float>(sigma * sigma);
  // The blocks that cover each column: first and last.
  std::vector<int> firstBlock(width), lastBlock(width);
  for (int x = 0, first = 0, last = 0; x < width; ++x) {
    while (across[first] + N <= x) ++first;
    while (last + 1 < positions && across[last + 1] <= x) ++last;
    firstBlock[x] = first;
    lastBlock[x] = last;
  }

  std::vector<float> out(static_cast<std::size_t>(width) * height);

  // Bands of output rows go to the pool; each band computes every block
  // that reaches it (the blocks across a band's edge are computed by both
  // bands) and sums into its own rows only. Every pixel takes its blocks in
  // one order, top row of blocks first and left to right, whatever the
  // bands, so the bits do not depend on them.
  const auto filterBand = [&](int bandTop, int bandEnd) {
    // The last N image rows' transforms along x at every block's start, a
    // ring indexed by row % N: coefficient l of block b at [l * positions + b].
    std::vector<float> noisyRows(N * rowFloats), pilotRows(N * rowFloats);
    // One row of blocks: coefficient (k, l) of block b at
    // [(k * N + l) * positions + b]; then the row back in the image
    // domain, value (i, j) of block b at [(i * N + j) * positions + b].
    std::vector<float> noisyBlocks(kCoefficients * static_cast<std::size_t>(positions));
    std::vector<float> pilotBlocks(noisyBlocks.size()), blocks(noisyBlocks.size());
    std::vector<float> gainSums(positions), weights(positions);
    // The band's sums and their weights' sums.
    const std::size_t bandPixels = static_cast<std::size_t>(bandEnd - bandTop) * width;
    std::vector<float> sums(bandPixels, 0.0f), weightSums(bandPixels, 0.0f);

    const auto transformRow = [&](int y) {
      const std::size_t ring = static_cast<std::size_t>(y % N) * rowFloats;
      const std::uint8_t* noisyRow = noisy.data() + static_cast<std::size_t>(y) * width;
      const float* pilotRow = pilot.data() + static_cast<std::size_t>(y) * width;
      for (int l = 0; l < N; ++l) {
        float* noisyOut = noisyRows.data() + ring + static_cast<std::size_t>(l) * positions;
        float* pilotOut = pilotRows.data() + ring + static_cast<std::size_t>(l) * positions;
        std::fill(noisyOut, noisyOut + positions, 0.0f);
        std::fill(pilotOut, pilotOut + positions, 0.0f);
        for (int j = 0; j < N; ++j) {
          const float c = basis[l][j];
          for (int b = 0; b < positions; ++b) {
            noisyOut[b] += c * (static_cast<float>(noisyRow[across[b] + j]) - zero);
            pilotOut[b] += c * (pilotRow[across[b] + j] - zero);
          }
        }
      }
    };

    int transformed = 0;  // image rows transformed so far (from the first block's top)
    for (const int top : down) {
      if (top + N <= bandTop) continue;
      if (top >= bandEnd) break;
      for (int y = std::max(transformed, top); y < top + N; ++y) transformRow(y);
      transformed = top + N;
      std::fill(noisyBlocks.begin(), noisyBlocks.end(), 0.0f);
      std::fill(pilotBlocks.begin(), pilotBlocks.end(), 0.0f);
      std::fill(gainSums.begin(), gainSums.end(), 0.0f);
      for (int i = 0; i < N; ++i) {
        const std::size_t ring = static_cast<std::size_t>((top + i) % N) * rowFloats;
        for (int k = 0; k < N; ++k) {
          const float c = basis[k][i];
          for (int l = 0; l < N; ++l) {
            const float* noisyIn = noisyRows.data() + ring + static_cast<std::size_t>(l) * positions;
            const float* pilotIn = pilotRows.data() + ring + static_cast<std::size_t>(l) * positions;
            float* noisyOut = noisyBlocks.data() + static_cast<std::size_t>(k * N + l) * positions;
            float* pilotOut = pilotBlocks.data() + static_cast<std::size_t>(k * N + l) * positions;
            for (int b = 0; b < positions; ++b) {
              noisyOut[b] += c * noisyIn[b];
              pilotOut[b] += c * pilotIn[b];
            }
          }
        }
      }
      // The gains, applied in place on the noisy coefficients.
      for (int k = 0; k < kCoefficients; ++k) {
        float* coefficient = noisyBlocks.data() + static_cast<std::size_t>(k) * positions;
        const float* guide = pilotBlocks.data() + static_cast<std::size_t>(k) * positions;
        for (int b = 0; b < positions; ++b) {
          const float energy = guide[b] * guide[b];
          const float gain = energy / (energy + noise);
          coefficient[b] *= gain;
          gainSums[b] += gain * gain;
        }
      }
      // Back along y into the pilot's buffer (no longer needed), then
      // along x into the row's blocks.
      std::vector<float>& half = pilotBlocks;
      std::fill(half.begin(), half.end(), 0.0f);
      for (int i = 0; i < N; ++i)
        for (int k = 0; k < N; ++k) {
          const float c = basis[k][i];
          for (int l = 0; l < N; ++l) {
            const float* in = noisyBlocks.data() + static_cast<std::size_t>(k * N + l) * positions;
            float* to = half.data() + static_cast<std::size_t>(i * N + l) * positions;
            for (int b = 0; b < positions; ++b) to[b] += c * in[b];
          }
        }
      for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
          float* to = blocks.data() + static_cast<std::size_t>(i * N + j) * positions;
          std::fill(to, to + positions, 0.0f);
          for (int l = 0; l < N; ++l) {
            const float c = basis[l][j];
            const float* in = half.data() + static_cast<std::size_t>(i * N + l) * positions;
            for (int b = 0; b < positions; ++b) to[b] += c * in[b];
          }
        }
      for (int b = 0; b < positions; ++b) weights[b] = 1.0f / std::max(gainSums[b], kLeastGainSum);
      // The band's rows that the row of blocks covers take its values,
      // block by block from the left.
      for (int y = std::max(top, bandTop); y < std::min(top + N, bandEnd); ++y) {
        const int i = y - top;
        float* sumRow = sums.data() + static_cast<std::size_t>(y - bandTop) * width;
        float* weightRow = weightSums.data() + static_cast<std::size_t>(y - bandTop) * width;
        for (int x = 0; x < width; ++x) {
          float sum = sumRow[x], weightSum = weightRow[x];
          for (int b = firstBlock[x]; b <= lastBlock[x]; ++b) {
            const float weight = weights[b];
            sum += weight * blocks[static_cast<std::size_t>(i * N + x - across[b]) * positions + b];
            weightSum += weight;
          }
          sumRow[x] = sum;
          weightRow[x] = weightSum;
        }
      }
    }
    for (std::size_t at = 0; at < bandPixels; ++at)
      out[static_cast<std::size_t>(bandTop) * width + at] = sums[at] / weightSums[at] + zero;
  };
  // Bands of at least 4 N rows, so that at most a fifth of the blocks are
  // computed twice.
  const std::int64_t rowWork = static_cast<std::int64_t>(width) * kCoefficients * N / std::max(1, step * step);
  const std::int64_t grain = std::max<std::int64_t>(4 * N, taskGrain(height, rowWork, std::int64_t{1} << 22));
  parallelFor(height, grain, [&](std::int64_t first, std::int64_t last) {
    filterBand(static_cast<int>(first), static_cast<int>(last));
  });
  return out;
}

// The filter for a checked blockSize of 8 or 16.
std::vector<float> filterPlaneOfSize(const std::vector<std::uint8_t>& noisy, const std::vector<float>& pilot, int width,
                                     int height, double sigma, int blockSize, int step, float zero) {
  if (blockSize == 16) return filterPlane<16>(noisy, pilot, width, height, sigma, step, zero);
  return filterPlane<8>(noisy, pilot, width, height, sigma, step, zero);
}

}  // namespace
}  // namespace quillmar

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
#include <cstring>
#include <vector>

#include "parallel/worker_pool.h"

namespace quillmar {

// The AVX-512 build of transformWiener's filter (its arguments checked).
std::vector<float> transformWienerAvx512(const std::vector<std::uint8_t>& noisy, const std::vector<float>& pilot,
                                         int width, int height, double sigma, int blockSize, int step, float zero);

namespace {

// Sixteen floats side by side (one AVX-512 register, four SSE ones at the
// baseline): each lane does what a float would, so any build gives the
// same bits.
// (Passed by value only inside this file's copy, so the baseline's
// warning about the register the value would travel in does not matter.)
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float Lanes __attribute__((vector_size(64)));
constexpr int kLanes = 16;

inline Lanes loadLanes(const float* from) {
  Lanes lanes;
  std::memcpy(&lanes, from, sizeof lanes);
  return lanes;
}

inline void storeLanes(float* to, Lanes lanes) { std::memcpy(to, &lanes, sizeof lanes); }

template <int N>
using Basis = std::array<std::array<float, N>, N>;

// Coefficient k of each lane's in: sum over i of basis[k][i] in[i], the
// products added in i's order.
template <int N>
inline Lanes combine(const Basis<N>& basis, int k, const std::array<Lanes, N>& in) {
  Lanes sum = basis[k][0] * in[0];
  for (int i = 1; i < N; ++i) sum += basis[k][i] * in[i];
  return sum;
}

// Value i back from coefficients in: sum over k of basis[k][i] in[k].
template <int N>
inline Lanes combineTransposed(const Basis<N>& basis, int i, const std::array<Lanes, N>& in) {
  Lanes sum = basis[0][i] * in[0];
  for (int k = 1; k < N; ++k) sum += basis[k][i] * in[k];
  return sum;
}

// The transforms along x of the kLanes blocks from b on, blocks starting
// every step pixels: coefficient l of block b + lane to
// to[l * stride + lane]. lines holds the row split by remainder by step,
// each part lineLength long.
template <int N>
inline void transformLanes(const Basis<N>& basis, const float* lines, int b, int step, std::size_t lineLength,
                           float* to, std::size_t stride) {
  std::array<Lanes, N> in;
  for (int j = 0; j < N; ++j) in[j] = loadLanes(lines + static_cast<std::size_t>(j % step) * lineLength + b + j / step);
  for (int l = 0; l < N; ++l) storeLanes(to + l * stride, combine<N>(basis, l, in));
}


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
  Basis<N> basis{};
  const double pi = std::acos(-1.0);
  for (int k = 0; k < N; ++k)
    for (int j = 0; j < N; ++j)
      basis[k][j] = static_cast<float>(std::sqrt((k == 0 ? 1.0 : 2.0) / N) * std::cos(pi * (2 * j + 1) * k / (2.0 * N)));

  const std::vector<int> across = blockStarts(width, N, step), down = blockStarts(height, N, step);
  const int positions = static_cast<int>(across.size());  // blocks a row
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
  // Whether the last block, flush with the far edge, is off the step's grid.
  const bool flushBlock = across.back() != step * (positions - 1);
  // Positions rounded up to whole groups of lanes; the lanes past the last
  // position compute on zeros and are never read back.
  const int padded = (positions + kLanes - 1) / kLanes * kLanes;
  const std::size_t paddedRow = static_cast<std::size_t>(padded);
  // Each remainder of x by step (a phase): the blocks a pixel of it lies
  // in away from the edges, and the run of its pixels (x / step from first
  // to before end) that lie in just those, all on the step's grid.
  struct PhaseRun {
    int count = 0, first = 0, end = 0;
  };
  const int perPhase = (width + step - 1) / step;
  const std::size_t sumsRow = static_cast<std::size_t>(step) * perPhase;
  const int gridPositions = flushBlock ? positions - 1 : positions;
  std::vector<PhaseRun> runs(step);
  for (int phase = 0; phase < step && phase < N; ++phase) {
    PhaseRun& run = runs[phase];
    run.count = (N - 1 - phase) / step + 1;
    bool started = false;
    for (int q = 0, x = phase; x < width; ++q, x += step) {
      const bool regular = firstBlock[x] == q - run.count + 1 && lastBlock[x] == q && q < gridPositions;
      if (regular && !started) run.first = q, run.end = q + 1, started = true;
      else if (regular && run.end == q) run.end = q + 1;
    }
  }

  // Bands of output rows go to the pool; each band computes every block
  // that reaches it (the blocks across a band's edge are computed by both
  // bands) and sums into its own rows only. Every pixel takes its blocks in
  // one order, top row of blocks first and left to right, whatever the
  // bands, so the bits do not depend on them. Each coefficient is a sum in
  // one order (the first product, then the next added, ...), done on a
  // group of blocks side by side, each block in its own lane.
  const auto filterBand = [&](int bandTop, int bandEnd) {
    // The last N image rows' transforms along x at every block's start, a
    // ring indexed by row % N: coefficient l of block b at
    // [(row % N * N + l) * padded + b].
    std::vector<float> noisyRows(N * N * paddedRow, 0.0f), pilotRows(N * N * paddedRow, 0.0f);
    // One row of blocks back in the image domain: value (i, j) of block b
    // at [(i * N + j) * padded + b].
    std::vector<float> blocks(kCoefficients * paddedRow);
    std::vector<float> weights(padded);
    // One group of lanes' gains, coefficients and halfway inverse, by
    // coefficient (k * N + l) or value (i * N + l).
    std::vector<Lanes> gains(kCoefficients), coefficients(kCoefficients), half(kCoefficients);
    // One image row less zero, split by the column's remainder by step
    // (pixel x at [x % step * lineLength + x / step]), so that the values
    // at x = step * b + j for the lanes' b lie side by side; zeros past the
    // row, where the padded lanes read.
    const std::size_t lineLength = paddedRow + N;
    std::vector<float> noisyLines(step * lineLength, 0.0f), pilotLines(step * lineLength, 0.0f);
    // The band's sums and their weights' sums, each row split by remainder
    // by step as the lines are (pixel x at [x % step * perPhase + x / step]).
    const std::size_t bandValues = static_cast<std::size_t>(bandEnd - bandTop) * sumsRow;
    std::vector<float> sums(bandValues, 0.0f), weightSums(bandValues, 0.0f);

    const auto transformRow = [&](int y) {
      const std::size_t ring = static_cast<std::size_t>(y % N) * N * paddedRow;
      const std::uint8_t* noisyRow = noisy.data() + static_cast<std::size_t>(y) * width;
      const float* pilotRow = pilot.data() + static_cast<std::size_t>(y) * width;
      for (int phase = 0; phase < step; ++phase) {
        float* noisyLine = noisyLines.data() + static_cast<std::size_t>(phase) * lineLength;
        float* pilotLine = pilotLines.data() + static_cast<std::size_t>(phase) * lineLength;
        for (int x = phase, q = 0; x < width; x += step, ++q) {
          noisyLine[q] = static_cast<float>(noisyRow[x]) - zero;
          pilotLine[q] = pilotRow[x] - zero;
        }
      }
      for (int b = 0; b < padded; b += kLanes) {
        transformLanes<N>(basis, noisyLines.data(), b, step, lineLength, noisyRows.data() + ring + b, paddedRow);
        transformLanes<N>(basis, pilotLines.data(), b, step, lineLength, pilotRows.data() + ring + b, paddedRow);
      }
      if (flushBlock) {
        // The last block, flush with the far edge, off the step's grid.
        const int b = positions - 1, start = across[b];
        const auto value = [&](const std::vector<float>& lines, int j) {
          return lines[static_cast<std::size_t>((start + j) % step) * lineLength + (start + j) / step];
        };
        for (int l = 0; l < N; ++l) {
          float noisySum = basis[l][0] * value(noisyLines, 0), pilotSum = basis[l][0] * value(pilotLines, 0);
          for (int j = 1; j < N; ++j) {
            noisySum += basis[l][j] * value(noisyLines, j);
            pilotSum += basis[l][j] * value(pilotLines, j);
          }
          noisyRows[ring + static_cast<std::size_t>(l) * paddedRow + b] = noisySum;
          pilotRows[ring + static_cast<std::size_t>(l) * paddedRow + b] = pilotSum;
        }
      }
    };

    // One group of lanes of a row of blocks: along y, the gains, back
    // along y and x into blocks, and the blocks' weights.
    const auto filterLanes = [&](int top, int b) {
      std::array<std::size_t, N> rows;
      for (int i = 0; i < N; ++i) rows[i] = static_cast<std::size_t>((top + i) % N) * N * paddedRow + b;
      for (int l = 0; l < N; ++l) {
        std::array<Lanes, N> in;
        for (int i = 0; i < N; ++i) in[i] = loadLanes(pilotRows.data() + rows[i] + l * paddedRow);
        for (int k = 0; k < N; ++k) {
          const Lanes guide = combine<N>(basis, k, in);
          const Lanes energy = guide * guide;
          gains[k * N + l] = energy / (energy + noise);
        }
        for (int i = 0; i < N; ++i) in[i] = loadLanes(noisyRows.data() + rows[i] + l * paddedRow);
        for (int k = 0; k < N; ++k) coefficients[k * N + l] = combine<N>(basis, k, in) * gains[k * N + l];
      }
      Lanes gainSum = gains[0] * gains[0];
      for (int k = 1; k < kCoefficients; ++k) gainSum += gains[k] * gains[k];
      const Lanes least = Lanes{} + kLeastGainSum;
      storeLanes(weights.data() + b, 1.0f / (gainSum < least ? least : gainSum));
      for (int l = 0; l < N; ++l) {
        std::array<Lanes, N> in;
        for (int k = 0; k < N; ++k) in[k] = coefficients[k * N + l];
        for (int i = 0; i < N; ++i) half[i * N + l] = combineTransposed<N>(basis, i, in);
      }
      for (int i = 0; i < N; ++i) {
        std::array<Lanes, N> in;
        for (int l = 0; l < N; ++l) in[l] = half[i * N + l];
        for (int j = 0; j < N; ++j)
          storeLanes(blocks.data() + static_cast<std::size_t>(i * N + j) * paddedRow + b,
                     combineTransposed<N>(basis, j, in));
      }
    };

    int transformed = 0;  // image rows transformed so far (from the first block's top)
    for (const int top : down) {
      if (top + N <= bandTop) continue;
      if (top >= bandEnd) break;
      for (int y = std::max(transformed, top); y < top + N; ++y) transformRow(y);
      transformed = top + N;
      for (int b = 0; b < padded; b += kLanes) filterLanes(top, b);
      // The band's rows that the row of blocks covers take its values,
      // block by block from the left.
      for (int y = std::max(top, bandTop); y < std::min(top + N, bandEnd); ++y) {
        const int i = y - top;
        float* sumRow = sums.data() + static_cast<std::size_t>(y - bandTop) * sumsRow;
        float* weightRow = weightSums.data() + static_cast<std::size_t>(y - bandTop) * sumsRow;
        const auto addBlocks = [&](int x) {
          const std::size_t at = static_cast<std::size_t>(x % step) * perPhase + x / step;
          float sum = sumRow[at], weightSum = weightRow[at];
          for (int b = firstBlock[x]; b <= lastBlock[x]; ++b) {
            const float weight = weights[b];
            sum += weight * blocks[static_cast<std::size_t>(i * N + x - across[b]) * paddedRow + b];
            weightSum += weight;
          }
          sumRow[at] = sum;
          weightRow[at] = weightSum;
        };
        for (int phase = 0; phase < step; ++phase) {
          const PhaseRun& run = runs[phase];
          int q = 0;
          for (; q < run.first; ++q) addBlocks(phase + step * q);
          // Pixel step * q + phase lies in the blocks q - count + 1 to q,
          // at j = phase + step * (count - 1 - t) in the t-th: a lane a pixel.
          for (; q + kLanes <= run.end; q += kLanes) {
            const std::size_t at = static_cast<std::size_t>(phase) * perPhase + q;
            Lanes sum = loadLanes(sumRow + at), weightSum = loadLanes(weightRow + at);
            for (int t = 0; t < run.count; ++t) {
              const int b = q - (run.count - 1) + t, j = phase + step * (run.count - 1 - t);
              const Lanes weight = loadLanes(weights.data() + b);
              sum += weight * loadLanes(blocks.data() + static_cast<std::size_t>(i * N + j) * paddedRow + b);
              weightSum += weight;
            }
            storeLanes(sumRow + at, sum);
            storeLanes(weightRow + at, weightSum);
          }
          for (int x = phase + step * q; x < width; x += step) addBlocks(x);
        }
      }
    }
    for (int y = bandTop; y < bandEnd; ++y) {
      const std::size_t row = static_cast<std::size_t>(y - bandTop) * sumsRow;
      float* outRow = out.data() + static_cast<std::size_t>(y) * width;
      for (int phase = 0; phase < step; ++phase) {
        const float* sumRow = sums.data() + row + static_cast<std::size_t>(phase) * perPhase;
        const float* weightRow = weightSums.data() + row + static_cast<std::size_t>(phase) * perPhase;
        for (int x = phase, q = 0; x < width; x += step, ++q) outRow[x] = sumRow[q] / weightRow[q] + zero;
      }
    }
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

#include "solver/label_decision.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "parallel/worker_pool.h"

namespace quillmar {
namespace {

std::uint8_t bestLabel(const float* above, const float* cost, const float* below, const float* left,
                       const float* right, int L) {
  // The beliefs first, in a loop of independent sums that the compiler runs
  // several labels at a time (each sum keeps its order); then the choice.
  float belief[kMaxLabels];
  for (int k = 0; k < L; ++k) belief[k] = (((above[k] + cost[k]) + below[k]) + left[k]) + right[k];
  // The rule: scanning from the top with a strict comparison from kHugeCost,
  // ties go to the highest label and a NaN never wins. That is the highest
  // label whose belief equals the smallest belief that is not NaN, if that
  // is below kHugeCost, else label 0 (+0 and -0 compare equal either way).
  // Found without the scan's branch per label, which the processor cannot
  // foresee.
  int k = 0;
  float smallest = kHugeCost;
#if defined(__SSE2__)
  // minps(value, current) keeps current when value is NaN.
  __m128 smallestOf = _mm_set1_ps(kHugeCost);
  for (; k + 4 <= L; k += 4) smallestOf = _mm_min_ps(_mm_loadu_ps(belief + k), smallestOf);
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, smallestOf);
  for (const float lane : lanes)
    if (lane < smallest) smallest = lane;
#endif
  for (; k < L; ++k)
    if (belief[k] < smallest) smallest = belief[k];
  if (!(smallest < kHugeCost)) return 0;
  k = L - 1;
#if defined(__SSE2__)
  for (; k >= 0 && (k + 1) % 4 != 0; --k)
    if (belief[k] == smallest) return static_cast<std::uint8_t>(k);
  const __m128 wanted = _mm_set1_ps(smallest);
  for (; k >= 3; k -= 4) {
    const int equal = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(belief + k - 3), wanted));
    if (equal) return static_cast<std::uint8_t>(k - 3 + 31 - __builtin_clz(static_cast<unsigned>(equal)));
  }
#endif
  for (; k >= 0; --k)
    if (belief[k] == smallest) return static_cast<std::uint8_t>(k);
  return 0;
}

float beliefOf(const float* above, const float* cost, const float* below, const float* left, const float* right,
               int k) {
  return (((above[k] + cost[k]) + below[k]) + left[k]) + right[k];
}

}  // namespace

void decideLabels(BeliefSolver& solver) {
  const int W = solver.width, H = solver.height, L = solver.labelCount;
  const float* above = solver.buffer(fromAbove, 0);
  const float* below = solver.buffer(fromBelow, 0);
  const float* left = solver.buffer(fromLeft, 0);
  const float* right = solver.buffer(fromRight, 0);
  const float* cost = solver.buffer(dataCost, 0);
  std::uint8_t* labels = solver.labels();

  const std::int64_t rowsPerTask = taskGrain(H, static_cast<std::int64_t>(W) * L, kCellsPerTask);
  // Each pixel is decided on its own, so splitting by rows changes nothing.
  parallelFor(H, rowsPerTask, [&](std::int64_t firstRow, std::int64_t endRow) {
    for (std::int64_t y = firstRow; y < endRow; ++y) {
      for (std::int64_t pixel = y * W; pixel < (y + 1) * W; ++pixel) {
        const std::int64_t at = pixel * L;
        labels[pixel] = bestLabel(above + at, cost + at, below + at, left + at, right + at, L);
      }
    }
  });
}

void decideLabelsInRow(const LevelView& level, std::uint8_t* labels, int y, int firstColumn, int endColumn) {
  const int W = level.width, L = level.labelCount;
  const float* above = level.messages[fromAbove];
  const float* below = level.messages[fromBelow];
  const float* left = level.messages[fromLeft];
  const float* right = level.messages[fromRight];
  const float* cost = level.dataCost;
  for (std::int64_t pixel = static_cast<std::int64_t>(y) * W + firstColumn; pixel < static_cast<std::int64_t>(y) * W + endColumn;
       ++pixel) {
    const std::int64_t at = pixel * L;
    labels[pixel] = bestLabel(above + at, cost + at, below + at, left + at, right + at, L);
  }
}

void beliefsAroundLabels(const BeliefSolver& solver, float* around) {
  const int W = solver.width, H = solver.height, L = solver.labelCount;
  const float* above = solver.buffer(fromAbove, 0);
  const float* below = solver.buffer(fromBelow, 0);
  const float* left = solver.buffer(fromLeft, 0);
  const float* right = solver.buffer(fromRight, 0);
  const float* cost = solver.buffer(dataCost, 0);
  const std::uint8_t* labels = solver.labels();

  const std::int64_t rowsPerTask = taskGrain(H, static_cast<std::int64_t>(W) * L, kCellsPerTask);
  parallelFor(H, rowsPerTask, [&](std::int64_t firstRow, std::int64_t endRow) {
    for (std::int64_t pixel = firstRow * W; pixel < endRow * W; ++pixel) {
      const std::int64_t at = pixel * L;
      const int label = labels[pixel];
      float* out = around + pixel * 3;
      for (int step = -1; step <= 1; ++step) {
        const int k = label + step;
        out[step + 1] = k < 0 || k >= L ? kHugeCost
                                        : beliefOf(above + at, cost + at, below + at, left + at, right + at, k);
      }
    }
  });
}

}  // namespace quillmar

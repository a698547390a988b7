#include "solver/label_decision.h"

#include <cstdint>

#include "parallel/worker_pool.h"

namespace quillmar {
namespace {

std::uint8_t bestLabel(const float* above, const float* cost, const float* below, const float* left,
                       const float* right, int L) {
  // The beliefs first, in a loop of independent sums that the compiler runs
  // several labels at a time (each sum keeps its order); then the scan.
  float belief[kMaxLabels];
  for (int k = 0; k < L; ++k) belief[k] = (((above[k] + cost[k]) + below[k]) + left[k]) + right[k];
  int best = 0;
  float bestValue = kHugeCost;
  // Scanning from the top with a strict comparison gives ties to the highest label.
  for (int k = L - 1; k >= 0; --k) {
    if (belief[k] < bestValue) {
      bestValue = belief[k];
      best = k;
    }
  }
  return static_cast<std::uint8_t>(best);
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

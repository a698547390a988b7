#include "solver/schedule.h"

#include <cstdint>
#include <cstring>
#include <iostream>

#include "parallel/worker_pool.h"
#include "solver/fast_sweep.h"
#include "solver/label_decision.h"
#include "solver/message_passing.h"

namespace quillmar {
namespace {

// Rows per parallel task, so that a task covers about this many floats.
constexpr std::int64_t kCellsPerTask = 1 << 16;

constexpr MessageKind kMessages[] = {fromAbove, fromBelow, fromLeft, fromRight};

std::int64_t rowsPerTask(int w, int L) {
  const std::int64_t rowCells = static_cast<std::int64_t>(w) * L;
  return rowCells >= kCellsPerTask ? 1 : kCellsPerTask / rowCells;
}

struct LevelSizes {
  int width[kGridLevels] = {};
  int height[kGridLevels] = {};
  float* bound[kGridLevels] = {};  // levels 1 to 3 only; level 0's belongs to the caller
};

// Frees every coarse buffer obtained so far, in the order dataCost, the four
// messages, then the boundary map, level by level.
void releaseCoarseLevels(BeliefSolver& solver, LevelSizes& levels) {
  for (int level = 1; level < kGridLevels; ++level) {
    for (MessageKind kind : {dataCost, fromAbove, fromBelow, fromLeft, fromRight}) {
      freeFloats(solver.buffers[kind][level]);
      solver.buffers[kind][level] = nullptr;
    }
    freeFloats(levels.bound[level]);
    levels.bound[level] = nullptr;
  }
}

// Obtains the buffers of level l+1; false when any of them cannot be had.
bool obtainCoarseLevel(BeliefSolver& solver, LevelSizes& levels, int coarse, bool withBound) {
  const std::int64_t pixels = static_cast<std::int64_t>(levels.width[coarse]) * levels.height[coarse];
  const std::int64_t cells = pixels * solver.labelCount;
  float*& cost = solver.buffers[dataCost][coarse];
  cost = obtainFloats(cells);
  if (!cost) return false;
  clearFloats(cost, cells);
  // The messages need no clearing: level 3's are zeroed, the finer ones are
  // handed down over every pixel before any sweep reads them.
  for (MessageKind kind : kMessages) {
    solver.buffers[kind][coarse] = obtainFloats(cells);
    if (!solver.buffers[kind][coarse]) return false;
  }
  if (withBound) {
    levels.bound[coarse] = obtainFloats(pixels);
    if (!levels.bound[coarse]) return false;
    clearFloats(levels.bound[coarse], pixels);
  }
  return true;
}

// Sums each pixel's data cost into its parent and raises the parent's
// boundary strength to the largest of its children's (never below 0).
// Split by parent rows: each parent still adds its children in row-by-row
// order, so the float sums do not depend on the thread count.
void buildCoarseLevel(BeliefSolver& solver, LevelSizes& levels, int fine, const float* fineBound) {
  const int coarse = fine + 1;
  const int fineW = levels.width[fine], fineH = levels.height[fine];
  const int coarseW = levels.width[coarse];
  const int L = solver.labelCount;
  const float* childCost = solver.buffers[dataCost][fine];
  float* parentCost = solver.buffers[dataCost][coarse];
  float* parentBound = levels.bound[coarse];

  parallelFor(levels.height[coarse], rowsPerTask(2 * fineW, L), [&](std::int64_t firstRow, std::int64_t endRow) {
    for (std::int64_t y = 2 * firstRow; y < 2 * endRow && y < fineH; ++y) {
      for (int x = 0; x < fineW; ++x) {
        const std::int64_t child = y * fineW + x;
        const std::int64_t parent = (y / 2) * coarseW + x / 2;
        if (fineBound && fineBound[child] > parentBound[parent]) parentBound[parent] = fineBound[child];
        const float* from = childCost + child * L;
        float* to = parentCost + parent * L;
        for (int k = 0; k < L; ++k) to[k] += from[k];
      }
    }
  });
}

// Starts level e from the messages of level e+1: every pixel takes its
// parent's four message vectors.
void handDown(BeliefSolver& solver, const LevelSizes& levels, int fine) {
  const int coarse = fine + 1;
  const int fineW = levels.width[fine], coarseW = levels.width[coarse];
  const int L = solver.labelCount;
  const std::size_t vectorBytes = static_cast<std::size_t>(L) * sizeof(float);

  parallelFor(levels.height[fine], rowsPerTask(fineW, L), [&](std::int64_t firstRow, std::int64_t endRow) {
    for (MessageKind kind : kMessages) {
      const float* from = solver.buffers[kind][coarse];
      float* to = solver.buffers[kind][fine];
      for (std::int64_t y = firstRow; y < endRow; ++y) {
        for (int x = 0; x < fineW; ++x) {
          const std::int64_t child = y * fineW + x;
          const std::int64_t parent = (y / 2) * coarseW + x / 2;
          std::memcpy(to + child * L, from + parent * L, vectorBytes);
        }
      }
    }
  });
}

}  // namespace

void solve(BeliefSolver& solver, float c_cost, int iterations, const float* boundMap, float d_cost,
           SweepKernel kernel) {
  solver.c_cost = c_cost;
  solver.d_cost = d_cost;
  std::cout << "Initializing message..." << std::endl;

  LevelSizes levels;
  levels.width[0] = solver.width;
  levels.height[0] = solver.height;
  const bool withBound = boundMap != nullptr;
  const auto runSweep = kernel == SweepKernel::reference ? sweep : sweepFast;
  auto boundOf = [&](int level) -> const float* { return level == 0 ? boundMap : levels.bound[level]; };

  for (int fine = 0; fine + 1 < kGridLevels; ++fine) {
    const int coarse = fine + 1;
    levels.height[coarse] = coarserSize(levels.height[fine]);
    levels.width[coarse] = coarserSize(levels.width[fine]);
    if (!obtainCoarseLevel(solver, levels, coarse, withBound)) {
      releaseCoarseLevels(solver, levels);
      std::cout << "Not Enough Memory!" << std::endl;
      solver.allocFailed = 1;
      return;
    }
    buildCoarseLevel(solver, levels, fine, boundOf(fine));
  }

  const int top = kGridLevels - 1;
  const std::int64_t topCells =
      static_cast<std::int64_t>(levels.width[top]) * levels.height[top] * solver.labelCount;
  for (MessageKind kind : kMessages) clearFloats(solver.buffers[kind][top], topCells);

  std::cout << "Computing " << kGridLevels << " grid levels, " << iterations << " iterations...";
  for (int level = top; level >= 0; --level) {
    if (level < top) handDown(solver, levels, level);
    std::cout << std::endl << "Level " << level + 1 << " ";
    for (int t = 0; t < iterations; ++t) {
      std::cout << "." << std::flush;
      runSweep(solver, t, levels.width[level], levels.height[level], solver.buffers[fromAbove][level],
               solver.buffers[fromBelow][level], solver.buffers[fromLeft][level],
               solver.buffers[fromRight][level], solver.buffers[dataCost][level], boundOf(level));
    }
  }
  std::cout << std::endl;

  decideLabels(solver);
  releaseCoarseLevels(solver, levels);
}

}  // namespace quillmar

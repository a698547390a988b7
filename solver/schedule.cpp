#include "solver/schedule.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <ostream>

#include "parallel/worker_pool.h"
#include "solver/fast_sweep.h"
#include "solver/label_decision.h"
#include "solver/message_passing.h"

namespace quillmar {
namespace {

constexpr MessageKind kMessages[] = {fromAbove, fromBelow, fromLeft, fromRight};

// The threads for the work on a level of this many floats per buffer: one
// per kCellsPerThread, at most all the caller has.
constexpr std::int64_t kCellsPerThread = std::int64_t{1} << 17;
int threadsForCells(std::int64_t cells) {
  const std::int64_t wanted = std::max<std::int64_t>(1, cells / kCellsPerThread);
  return static_cast<int>(std::min<std::int64_t>(wanted, workerCount()));
}

// Levels 1 to 3 while solve runs: their sizes, and the buffers it obtains
// for them. They lie in the solver's arena, whose coarse part this record
// gives back on every path out of solve; a solver without that part (a
// second solve) or a boundary map it has no room for gets buffers of its
// own, which this record frees, level by level in the order dataCost, the
// four messages, then the boundary map.
struct CoarseLevels {
  BeliefSolver& solver;
  int width[kGridLevels] = {};
  int height[kGridLevels] = {};
  float* bound[kGridLevels] = {};  // levels 1 to 3 only; level 0's belongs to the caller
  ArenaLayout layout;
  bool ownBuffers = true;  // false: they lie in the solver's arena
  bool ownBound = true;

  CoarseLevels(BeliefSolver& owner, const LevelPlan& plan) : solver(owner) {
    std::copy(plan.width, plan.width + kGridLevels, width);
    std::copy(plan.height, plan.height + kGridLevels, height);
    layout = arenaLayout(solver.width, solver.height, solver.labelCount, solver.withBoundMaps);
    // The coarse part is there until the first solve gives it back.
    if (solver.arena().base && layout.bytes > 0 && solver.arena().bytes >= layout.bytes) {
      ownBuffers = false;
      ownBound = !solver.withBoundMaps;
    }
  }
  ~CoarseLevels() {
    for (int level = 1; level < kGridLevels; ++level) {
      for (MessageKind kind : {dataCost, fromAbove, fromBelow, fromLeft, fromRight}) {
        if (ownBuffers) freeFloats(solver.buffer(kind, level));
        solver.setCoarseBuffer(kind, level, nullptr);
      }
      if (ownBound) freeFloats(bound[level]);
      bound[level] = nullptr;
    }
    // Levels 1 to 3 end with solve: their part of the arena goes back now,
    // leaving the address space to what the run does next; a workspace's
    // arena keeps it for the next problem.
    if (!ownBuffers && !solver.borrowsArena()) solver.shrinkArenaTo(layout.coarseStart);
  }
  CoarseLevels(const CoarseLevels&) = delete;
  CoarseLevels& operator=(const CoarseLevels&) = delete;

  std::int64_t pixels(int level) const { return static_cast<std::int64_t>(width[level]) * height[level]; }
  std::int64_t cells(int level) const { return pixels(level) * solver.labelCount; }

  float* inArena(std::uint64_t offset) const { return reinterpret_cast<float*>(solver.arena().base + offset); }

  // Obtains the buffers of one coarse level; false when any cannot be had
  // (what was obtained is freed with the rest).
  bool obtain(int coarse, bool withBound) {
    for (MessageKind kind : {dataCost, fromAbove, fromBelow, fromLeft, fromRight}) {
      float* buffer = ownBuffers ? obtainFloats(cells(coarse)) : inArena(layout.buffer[kind][coarse]);
      solver.setCoarseBuffer(kind, coarse, buffer);
      if (!buffer) return false;
    }
    // Nothing needs clearing: level 3's messages are zeroed, the finer ones
    // are handed down over every pixel before any sweep reads them, and the
    // level build starts each parent from 0 at its first child.
    if (withBound) {
      bound[coarse] = ownBound ? obtainFloats(pixels(coarse)) : inArena(layout.bound[coarse]);
      if (!bound[coarse]) return false;
    }
    return true;
  }
};

// Sums each pixel's data cost into its parent and raises the parent's
// boundary strength to the largest of its children's (never below 0).
// Split by parent rows: each parent still adds its children in row-by-row
// order, so the float sums do not depend on the thread count. A parent
// starts from 0 at its first child, as if cleared beforehand: 0 + c keeps
// the bits of a sum from a cleared buffer (-0 becomes +0 either way).
void buildCoarseLevel(BeliefSolver& solver, CoarseLevels& levels, int fine, const float* fineBound) {
  const int coarse = fine + 1;
  const int fineW = levels.width[fine], fineH = levels.height[fine];
  const int coarseW = levels.width[coarse];
  const int L = solver.labelCount;
  const float* childCost = solver.buffer(dataCost, fine);
  float* parentCost = solver.buffer(dataCost, coarse);
  float* parentBound = levels.bound[coarse];

  const std::int64_t parentRowCells = 2 * static_cast<std::int64_t>(fineW) * L;
  // Any NaN among the children's costs, gathered branch-free as an int (a
  // bool keeps GCC from vectorising the sums).
  std::atomic<int> nanFound{0};
  parallelFor(levels.height[coarse], taskGrain(levels.height[coarse], parentRowCells, kCellsPerTask),
              [&](std::int64_t firstRow, std::int64_t endRow) {
    int nan = 0;
    for (std::int64_t y = 2 * firstRow; y < 2 * endRow && y < fineH; ++y) {
      for (int x = 0; x < fineW; ++x) {
        const std::int64_t child = y * fineW + x;
        const std::int64_t parent = (y / 2) * coarseW + x / 2;
        const float* from = childCost + child * L;
        float* to = parentCost + parent * L;
        if (y % 2 == 0 && x % 2 == 0) {
          if (fineBound) parentBound[parent] = fineBound[child] > 0.0f ? fineBound[child] : 0.0f;
          for (int k = 0; k < L; ++k) {
            nan |= from[k] != from[k];
            to[k] = 0.0f + from[k];
          }
        } else {
          if (fineBound && fineBound[child] > parentBound[parent]) parentBound[parent] = fineBound[child];
          for (int k = 0; k < L; ++k) {
            nan |= from[k] != from[k];
            to[k] += from[k];
          }
        }
      }
    }
    if (nan) nanFound.store(1, std::memory_order_relaxed);
  });
  if (fine == 0 && nanFound.load()) solver.markDataCostNaN();
}

// Starts level e from the messages of level e+1: every pixel takes its
// parent's four message vectors.
void handDown(BeliefSolver& solver, const CoarseLevels& levels, int fine) {
  const int coarse = fine + 1;
  const int fineW = levels.width[fine], coarseW = levels.width[coarse];
  const int L = solver.labelCount;
  const std::size_t vectorBytes = static_cast<std::size_t>(L) * sizeof(float);

  const std::int64_t rowCells = static_cast<std::int64_t>(fineW) * L;
  parallelFor(levels.height[fine], taskGrain(levels.height[fine], rowCells, kCellsPerTask),
              [&](std::int64_t firstRow, std::int64_t endRow) {
    for (MessageKind kind : kMessages) {
      const float* from = solver.buffer(kind, coarse);
      float* to = solver.buffer(kind, fine);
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

// What a hand-down leaves in the messages that no sweep computes, those
// without a sender on the level's edges: the zeros that the coarsest level
// starts with, handed down from the same edge of every coarser level.
void clearEdgeMessages(BeliefSolver& solver, const CoarseLevels& levels, int level) {
  const int w = levels.width[level], h = levels.height[level], L = solver.labelCount;
  const std::size_t vectorBytes = static_cast<std::size_t>(L) * sizeof(float);
  auto clear = [&](MessageKind kind, std::int64_t pixel) {
    std::memset(solver.buffer(kind, level) + pixel * L, 0, vectorBytes);
  };
  for (int x = 0; x < w; ++x) {
    clear(fromAbove, x);
    clear(fromBelow, static_cast<std::int64_t>(h - 1) * w + x);
  }
  for (int y = 0; y < h; ++y) {
    clear(fromLeft, static_cast<std::int64_t>(y) * w);
    clear(fromRight, static_cast<std::int64_t>(y) * w + w - 1);
  }
}

// solveScheduled, with the label decision when decide; whether the sweeps
// all ran.
bool runSchedule(BeliefSolver& solver, const Smoothness& smoothness, const SweepSchedule& schedule,
                 const float* boundMap, std::ostream* progress, SweepKernel kernel,
                 const std::function<bool()>* stopRequested, bool decide);

}  // namespace

void solve(BeliefSolver& solver, const Smoothness& smoothness, int iterations, const float* boundMap,
           std::ostream* progress, SweepKernel kernel, const std::function<bool()>* stopRequested) {
  solveScheduled(solver, smoothness, SweepSchedule{iterations, -1}, boundMap, progress, kernel, stopRequested);
}

void solveScheduled(BeliefSolver& solver, const Smoothness& smoothness, const SweepSchedule& schedule,
                    const float* boundMap, std::ostream* progress, SweepKernel kernel,
                    const std::function<bool()>* stopRequested) {
  runSchedule(solver, smoothness, schedule, boundMap, progress, kernel, stopRequested, true);
}

bool solveMessages(BeliefSolver& solver, const Smoothness& smoothness, const SweepSchedule& schedule,
                   const float* boundMap, const std::function<bool()>* stopRequested) {
  return runSchedule(solver, smoothness, schedule, boundMap, nullptr, SweepKernel::fast, stopRequested, false) &&
         !solver.allocFailed();
}

namespace {

bool runSchedule(BeliefSolver& solver, const Smoothness& smoothness, const SweepSchedule& schedule,
                 const float* boundMap, std::ostream* progress, SweepKernel kernel,
                 const std::function<bool()>* stopRequested, bool decide) {
  bool finished = false;
  const LevelPlan plan = planLevels(solver.width, solver.height, schedule);
  solver.setSmoothness(smoothness);
  std::ostream nowhere(nullptr);  // a stream without a buffer writes nothing
  std::ostream& out = progress ? *progress : nowhere;
  out << "Initializing message..." << std::endl;

  bool lineOpen = false;  // the progress line waits for its end
  // Memory ran out: the progress line is ended and the caller, finding
  // allocFailed set, says so on a line of its own.
  auto notEnoughMemory = [&] {
    if (lineOpen) out << std::endl;
    solver.markAllocFailed();
  };
  try {
    CoarseLevels levels(solver, plan);
    const bool withBound = boundMap != nullptr;
    auto boundOf = [&](int level) -> const float* { return level == 0 ? boundMap : levels.bound[level]; };

    const int top = kGridLevels - 1;
    bool labelsDecided = false;
    const auto build = [&] {
      for (int fine = 0; fine + 1 < kGridLevels; ++fine) {
        const ScopedWorkerCount threads(threadsForCells(levels.cells(fine)));
        if (!levels.obtain(fine + 1, withBound)) {
          notEnoughMemory();
          return false;
        }
        buildCoarseLevel(solver, levels, fine, boundOf(fine));
      }
      // Cleared even in fresh memory: it may lie where the caller has written
      // level 0's messages. A sixty-fourth of level 0.
      for (MessageKind kind : kMessages) clearFloats(solver.buffer(kind, top), levels.cells(top));
      out << "Computing " << kGridLevels << " grid levels, " << schedule.coarseSweeps << " iterations...";
      lineOpen = true;
      return true;
    };
    const auto runLevel = [&](int level, int iterations) {
      // Small levels on fewer threads: each parallel loop waits for every
      // thread it wakes, and on a small level that costs more than it saves.
      const ScopedWorkerCount threads(threadsForCells(levels.cells(level)));
      LevelView view = levelView(solver, level, levels.width[level], levels.height[level], boundOf(level));
      // The fast kernel's first sweep can read what its senders start with
      // from the coarser level itself, and the second writes every message
      // the first did not: with two sweeps or more, the level needs no
      // hand-down beyond its edges, and its memory is written only once.
      const bool startFromCoarser = level < top && kernel == SweepKernel::fast && iterations >= 2;
      if (startFromCoarser) {
        for (MessageKind kind : kMessages) view.startMessages[kind] = solver.buffer(kind, level + 1);
        view.startWidth = levels.width[level + 1];
        clearEdgeMessages(solver, levels, level);
      } else if (level < top) {
        handDown(solver, levels, level);
      }
      out << std::endl << "Level " << level + 1 << " ";
      // The fast kernel runs several sweeps in one pass over the level's
      // memory; the dots of a pass appear, one by one, as the pass begins.
      const int perPass = kernel == SweepKernel::fast ? sweepsPerPass(view, iterations) : 1;
      for (int t = 0; t < iterations;) {
        if (stopRequested && (*stopRequested)()) return false;
        const int count = perPass < iterations - t ? perPass : iterations - t;
        for (int dot = 0; dot < count; ++dot) out << "." << std::flush;
        if (kernel == SweepKernel::fast && level == 0 && decide && t + count == iterations) {
          // The last pass decides the labels as it leaves the messages final.
          sweepFastPassAndDecide(view, t, count, solver.labels());
          labelsDecided = true;
        } else if (kernel == SweepKernel::fast) {
          sweepFastPass(view, t, count);
        } else {
          sweep(view, t);
        }
        t += count;
      }
      return true;
    };
    const auto finish = [&] {
      out << std::endl;
      lineOpen = false;
      if (decide && !labelsDecided) decideLabels(solver);
    };
    finished = runCoarseToFine(plan, build, runLevel, finish);
  } catch (const std::bad_alloc&) {
    // The loops' own bookkeeping found no memory: the run ends as when a
    // coarse level cannot be had.
    notEnoughMemory();
    finished = false;
  }
  return finished;
}

}  // namespace

}  // namespace quillmar

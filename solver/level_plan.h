#pragma once
// The coarse-to-fine schedule's shape, shared by the float and the compact
// solver: the levels' sizes and the sweeps each level gets.
#include "solver/grid_levels.h"

namespace quillmar {

// Size of level l+1 from level l: halving rounded up.
inline int coarserSize(int size) { return (size + 1) / 2; }

// Sweeps per level of the coarse-to-fine schedule.
struct SweepSchedule {
  int coarseSweeps = 5;     // on each coarse level (1 to 3)
  int fullGridSweeps = -1;  // on level 0; below 0 as many as coarseSweeps
};

// The sweeps the schedule gives level (0 the full grid).
inline int sweepsOnLevel(const SweepSchedule& schedule, int level) {
  return level == 0 && schedule.fullGridSweeps >= 0 ? schedule.fullGridSweeps : schedule.coarseSweeps;
}

// The levels of a problem, finest first: each halves the one before,
// rounded up, and has its share of the schedule's sweeps.
struct LevelPlan {
  int width[kGridLevels] = {};
  int height[kGridLevels] = {};
  int sweeps[kGridLevels] = {};
};

inline LevelPlan planLevels(int width, int height, const SweepSchedule& schedule) {
  LevelPlan plan;
  plan.width[0] = width;
  plan.height[0] = height;
  for (int level = 1; level < kGridLevels; ++level) {
    plan.width[level] = coarserSize(plan.width[level - 1]);
    plan.height[level] = coarserSize(plan.height[level - 1]);
  }
  for (int level = 0; level < kGridLevels; ++level) plan.sweeps[level] = sweepsOnLevel(schedule, level);
  return plan;
}

// Drives the coarse-to-fine schedule through a backend's own steps:
// build() makes levels 1 to 3 from the full grid, then level(l, sweeps) runs
// each level from the coarsest down (its start from the coarser level's
// messages and its sweeps, fused however the backend fuses them), then
// decide() chooses the labels. build and level return false to end the
// run there, without a decision; the result says whether it was reached.
// The steps are the callers' lambdas, inlined: the driver costs nothing.
template <class Build, class Level, class Decide>
bool runCoarseToFine(const LevelPlan& plan, Build&& build, Level&& level, Decide&& decide) {
  if (!build()) return false;
  for (int l = kGridLevels - 1; l >= 0; --l)
    if (!level(l, plan.sweeps[l])) return false;
  decide();
  return true;
}

}  // namespace quillmar

#pragma once
#include "solver/level_view.h"

namespace quillmar {

// The level the sweep kernels see, over buffers that belong to the test.
inline LevelView viewOver(const BeliefSolver& constants, int w, int h, float* above, float* below, float* left,
                          float* right, const float* cost, const float* bound) {
  LevelView view;
  view.width = w;
  view.height = h;
  view.labelCount = constants.labelCount;
  view.c_cost = constants.c_cost;
  view.d_cost = constants.d_cost;
  view.messages[fromAbove] = above;
  view.messages[fromBelow] = below;
  view.messages[fromLeft] = left;
  view.messages[fromRight] = right;
  view.dataCost = cost;
  view.bound = bound;
  return view;
}

}  // namespace quillmar

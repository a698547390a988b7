#pragma once
// One grid level as the sweep kernels see it: its size, its five buffers,
// its boundary map and the constants of the message update.
#include "solver/belief_solver.h"

namespace quillmar {

struct LevelView {
  int width = 0;
  int height = 0;
  int labelCount = 0;
  float c_cost = 0.0f;  // smoothness slope per label step
  float d_cost = 0.0f;  // truncation of the smoothness cost
  float* messages[4] = {};  // indexed by MessageKind: fromAbove, fromBelow, fromLeft, fromRight
  const float* dataCost = nullptr;
  const float* bound = nullptr;  // the level's boundary map; null: no boundary weights
};

// The view of level `level` of the solver, which is w x h pixels.
inline LevelView levelView(const BeliefSolver& solver, int level, int w, int h, const float* bound) {
  LevelView view;
  view.width = w;
  view.height = h;
  view.labelCount = solver.labelCount;
  view.c_cost = solver.c_cost;
  view.d_cost = solver.d_cost;
  for (MessageKind kind : {fromAbove, fromBelow, fromLeft, fromRight}) view.messages[kind] = solver.buffers[kind][level];
  view.dataCost = solver.buffers[dataCost][level];
  view.bound = bound;
  return view;
}

}  // namespace quillmar

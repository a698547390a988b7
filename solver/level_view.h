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
  // Where the fast sweep of colour 0 may read the messages its senders
  // received: the coarser level this one starts from, where pixel (x, y)
  // starts with the messages of (x / 2, y / 2); that level is startWidth
  // pixels wide. Null: the level's own buffers, handed down beforehand.
  const float* startMessages[4] = {};
  int startWidth = 0;
};

// The view of a w x h level over the given buffers, with the message
// constants of `constants`.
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

// The view of level `level` of the solver, which is w x h pixels.
inline LevelView levelView(const BeliefSolver& solver, int level, int w, int h, const float* bound) {
  return viewOver(solver, w, h, solver.buffers[fromAbove][level], solver.buffers[fromBelow][level],
                  solver.buffers[fromLeft][level], solver.buffers[fromRight][level], solver.buffers[dataCost][level],
                  bound);
}

}  // namespace quillmar

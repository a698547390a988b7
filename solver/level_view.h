#pragma once
// One grid level as the sweep kernels see it: its size, its five buffers,
// its boundary map, and what the message update needs (the label count and
// the smoothness cost).
#include "solver/belief_solver.h"
#include "solver/smoothness.h"

namespace quillmar {

struct LevelView {
  int width = 0;
  int height = 0;
  int labelCount = 0;
  Smoothness smoothness;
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

// The view of a w x h level of labelCount labels over the given buffers.
inline LevelView viewOver(int labelCount, const Smoothness& smoothness, int w, int h, float* above, float* below,
                          float* left, float* right, const float* cost, const float* bound) {
  LevelView view;
  view.width = w;
  view.height = h;
  view.labelCount = labelCount;
  view.smoothness = smoothness;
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
  return viewOver(solver.labelCount, solver.smoothness(), w, h, solver.buffer(fromAbove, level),
                  solver.buffer(fromBelow, level), solver.buffer(fromLeft, level), solver.buffer(fromRight, level),
                  solver.buffer(dataCost, level), bound);
}

}  // namespace quillmar

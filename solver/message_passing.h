#pragma once
// Min-sum message update and checkerboard sweep: the plain scalar reference
// kernel. The fast kernel must give the same bits.
#include "solver/belief_solver.h"
#include "solver/level_view.h"
#include "solver/smoothness.h"

namespace quillmar {

// dst = min-convolution of s1 + s2 + s3 + s4 with the smoothness cost,
// minus its mean. All vectors hold L floats.
void computeMessage(float* dst, const float* s1, const float* s2, const float* s3, const float* s4, int L,
                    const Smoothness& smoothness);

// Updates the four messages received by every pixel of the level with
// x + y + t even, then scales them by one minus the sender's boundary
// strength when the level has a boundary map.
void sweep(const LevelView& level, int t);

}  // namespace quillmar

#pragma once
// Min-sum message update and checkerboard sweep: the plain scalar reference
// kernel. The fast kernel must give the same bits.
#include "solver/belief_solver.h"
#include "solver/level_view.h"
#include "solver/smoothness.h"

namespace quillmar {

// dst = min-convolution of s1 + s2 + s3 + s4 with the smoothness cost,
// minus its mean. All vectors hold L floats; the truncated-quadratic kind
// takes L <= kMaxLabels, as the solver does.
void computeMessage(float* dst, const float* s1, const float* s2, const float* s3, const float* s4, int L,
                    const Smoothness& smoothness);

// Steps 2 to 4 of computeMessage for the truncated-quadratic cost, on the
// sums of step 1 in values (L <= kMaxLabels) with their minimum as step 1
// found it: values[a] becomes min over b of values[b] + c_cost * (a - b)^2,
// capped at d_cost + minimum, by the lower envelope of the parabolas, in
// O(L). The fast kernel calls it for each of its messages, so that both
// give the same bits.
void truncatedQuadraticConvolution(float* values, int L, float minimum, float c_cost, float d_cost);

// Updates the four messages received by every pixel of the level with
// x + y + t even, then scales them by one minus the sender's boundary
// strength when the level has a boundary map.
void sweep(const LevelView& level, int t);

}  // namespace quillmar

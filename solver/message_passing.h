#pragma once
// Min-sum message update and checkerboard sweep: the plain scalar reference
// kernel. The fast kernel must give the same bits.
#include "solver/belief_solver.h"

namespace quillmar {

// dst = min-convolution of s1 + s2 + s3 + s4 with the truncated linear cost,
// minus its mean. All vectors hold L floats.
void computeMessage(float* dst, const float* s1, const float* s2, const float* s3, const float* s4,
                    int L, float c_cost, float d_cost);

// Updates the four messages received by every pixel with x + y + t even,
// then scales them by one minus the sender's boundary strength when bound is
// not null. Reads labelCount, c_cost and d_cost from solver.
void sweep(const BeliefSolver& solver, int t, int w, int h, float* fromAbove, float* fromBelow,
           float* fromLeft, float* fromRight, const float* dataCost, const float* bound);

}  // namespace quillmar

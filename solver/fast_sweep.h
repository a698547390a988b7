#pragma once
// The fast sweep: the same updates as the reference sweep, bit for bit,
// computed with vector instructions and spread over the worker pool.
#include "solver/belief_solver.h"

namespace quillmar {

void sweepFast(const BeliefSolver& solver, int t, int w, int h, float* fromAbove, float* fromBelow,
               float* fromLeft, float* fromRight, const float* dataCost, const float* bound);

}  // namespace quillmar

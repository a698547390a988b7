#pragma once
#include "solver/belief_solver.h"

namespace quillmar {

// Runs coarse-to-fine belief propagation on a solver whose level-0 data
// costs are filled, printing the progress lines, and leaves the decided
// labels in solver.labels. boundMap is the level-0 boundary map or null.
// If a coarse level cannot be obtained it prints "Not Enough Memory!" and
// sets solver.allocFailed.
// Which sweep kernel solve runs: the plain scalar reference, or the fast
// vector kernel spread over the worker pool. Both give the same bits.
enum class SweepKernel { reference, fast };

void solve(BeliefSolver& solver, float c_cost, int iterations, const float* boundMap, float d_cost,
           SweepKernel kernel = SweepKernel::fast);

}  // namespace quillmar

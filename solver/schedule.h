#pragma once
#include <iosfwd>

#include "solver/belief_solver.h"
#include "solver/smoothness.h"

namespace quillmar {

// Which sweep kernel solve runs: the plain scalar reference (one thread), or
// the fast vector kernel spread over the worker pool. Both give the same
// bits; the reference is there to compare against.
enum class SweepKernel { reference, fast };

// Runs coarse-to-fine belief propagation on a solver whose level-0 data
// costs are filled, and leaves the decided labels in solver.labels.
// boundMap is the level-0 boundary map (W x H floats) or null; the caller
// keeps it. Levels 1 to 3 exist only during the call. The progress lines
// ("Initializing message...", the sweep count, one line of dots per level)
// go to progress, each line end flushing it; null prints nothing. If a
// coarse level cannot be obtained, or any other memory runs out, solve
// prints "Not Enough Memory!" there on a line of its own, sets
// solver.allocFailed and returns without deciding labels.
void solve(BeliefSolver& solver, const Smoothness& smoothness, int iterations, const float* boundMap,
           std::ostream* progress, SweepKernel kernel = SweepKernel::fast);

}  // namespace quillmar

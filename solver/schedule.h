#pragma once
#include <functional>
#include <iosfwd>

#include "solver/belief_solver.h"
#include "solver/level_plan.h"
#include "solver/smoothness.h"

namespace quillmar {

// Which sweep kernel solve runs: the plain scalar reference (one thread), or
// the fast vector kernel spread over the worker pool. Both give the same
// bits; the reference is there to compare against.
enum class SweepKernel { reference, fast };

// Runs coarse-to-fine belief propagation on a solver whose level-0 data
// costs are filled, and leaves the decided labels in solver.labels().
// boundMap is the level-0 boundary map (W x H floats) or null; the caller
// keeps it. Levels 1 to 3 exist only during the call. The progress lines
// ("Initializing message...", the sweep count, one line of dots per level)
// go to progress, each line end flushing it; null prints nothing. If a
// coarse level cannot be obtained, or any other memory runs out, solve ends
// an open progress line, sets solver.allocFailed() and returns without
// deciding labels; saying so is the caller's. stopRequested, when given, is
// asked on the calling thread before every pass of sweeps; once it answers
// true, solve returns without deciding labels (solver.labels() keep what they
// held). It never changes the labels of a solve it lets finish.
void solve(BeliefSolver& solver, const Smoothness& smoothness, int iterations, const float* boundMap,
           std::ostream* progress, SweepKernel kernel = SweepKernel::fast,
           const std::function<bool()>* stopRequested = nullptr);

// The same with the schedule's sweeps per level: schedule.coarseSweeps on
// levels 1 to 3 (the count the progress line names) and
// sweepsOnLevel(schedule, 0) on the full grid. solve above is this with
// every level alike.
void solveScheduled(BeliefSolver& solver, const Smoothness& smoothness, const SweepSchedule& schedule,
                    const float* boundMap, std::ostream* progress, SweepKernel kernel = SweepKernel::fast,
                    const std::function<bool()>* stopRequested = nullptr);

// solveScheduled without the label decision or progress lines: for callers that read the beliefs from
// the level-0 messages themselves. solver.labels() keep what they held; the
// messages are those solve leaves, bit for bit. False when stopped or out of
// memory (solver.allocFailed() then says which).
bool solveMessages(BeliefSolver& solver, const Smoothness& smoothness, const SweepSchedule& schedule,
                   const float* boundMap, const std::function<bool()>* stopRequested = nullptr);

}  // namespace quillmar

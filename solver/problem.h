#pragma once
// One labelling problem and the backends that solve it, behind one set of
// free functions: the library's calls and the disparity map describe the
// problem in a LabelProblem and get its labels from solveProblem, whichever
// backend runs. (The console tool, which prints its progress, and the image
// restoration, which reads every label's belief, run schedule.h's solve on
// a BeliefSolver of their own.) The checks of a problem, the
// size rules of its levels and the decision's contract live here once; each
// backend keeps its own speed tricks behind the switch in problem.cpp.
//
// Backends:
//   reference  the scalar message update, one sweep at a time (schedule.h),
//              the plain version the fast one is compared against;
//   fast       the float vector kernel over the worker pool, several sweeps
//              a pass (fast_sweep.h); the same bits as reference;
//   compact    the byte solver of the stereo path (compact_solver.h): whole
//              costs 0..kCompactMaxCost written by the caller into the
//              workspace, byte messages, its hand-down fused into banded
//              sweeps and the labels decided row by row in the last sweep.
//
// The schedule: every backend sizes its levels and counts its sweeps from
// planLevels and runs through runCoarseToFine (level_plan.h): build the
// coarse levels, run each level from the coarsest down, decide. What a step
// does stays the backend's, since fusing the steps is where their speed
// lies: the fast kernel's first sweep reads its start from the coarser
// level instead of a hand-down; the compact backend hands each band's rows
// down inside its banded sweeps (a separate hand-down wrote some 40 MB on
// Teddy's full grid that the sweeps then read back) and decides each row
// behind the last sweep, so its decide step is empty.
//
// Decision, for every backend: a pixel's label is the one of least belief
// (data cost plus the four received messages), the highest label on a tie.
// With beliefs, 3 floats a pixel, row-major: the beliefs at label - 1,
// label and label + 1, kHugeCost where that label lies outside 0..L - 1.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "solver/compact_solver.h"
#include "solver/level_arena.h"
#include "solver/level_plan.h"
#include "solver/smoothness.h"

namespace quillmar {

enum class SolverBackend { reference, fast, compact };

struct LabelProblem {
  int width = 0;
  int height = 0;
  int labels = 0;
  // Float backends: width * height * labels costs at (y * width + x) *
  // labels + k, read in place and left unchanged. Compact: null; the costs
  // are written where prepareProblem says.
  const float* costs = nullptr;
  // width * height boundary strengths or null: a pixel of strength s scales
  // the messages it sends by 1 - s.
  const float* bounds = nullptr;
  // Compact: c_cost and d_cost are whole steps of the written costs.
  Smoothness smoothness;
  SweepSchedule schedule;
  int threads = 0;  // the worker pool's for this call; 0: one per core
  SolverBackend backend = SolverBackend::fast;
};

// The memory solves keep between problems: the float backends' arena (see
// BeliefSolver's workspace constructor) and the compact backend's buffers.
// Each grows to the largest problem seen; one call at a time.
struct SolverWorkspace {
  LevelArena arena;
  CompactWorkspace compact;

  SolverWorkspace() = default;
  ~SolverWorkspace();
  SolverWorkspace(SolverWorkspace&& other) noexcept;
  SolverWorkspace& operator=(SolverWorkspace&& other) noexcept;
  SolverWorkspace(const SolverWorkspace&) = delete;
  SolverWorkspace& operator=(const SolverWorkspace&) = delete;
};

// Bytes the workspace holds now.
std::uint64_t solverHeldBytes(const SolverWorkspace& workspace);
// Gives the float backends' arena back to the system.
void releaseFloatArena(SolverWorkspace& workspace);

// The checks of a problem, each the text of the first fault found (empty
// when there is none), in the words of the library's errors ("height must
// be at least 1, not -2"), without the caller's name.
//
// The size rules alone: width, height and labels at least 1, labels at most
// kMaxLabels; the first rule broken named, in that order.
std::string problemSizeRules(int width, int height, int labels);
// What can be told without reading an array: the sizes, null float costs,
// and smoothness factors that are NaN, infinite or negative (on the compact
// backend, not whole steps within 0..255 with c_cost <= d_cost).
std::string problemFault(const LabelProblem& problem);
// Whether any of count floats is NaN. Branch-free, with an int to gather
// the findings (a bool keeps GCC from vectorising it), so that the loop runs
// at the speed of memory; the faults below then find where.
inline bool anyNaN(const float* values, std::int64_t count) {
  int found = 0;
  for (std::int64_t i = 0; i < count; ++i) found |= values[i] != values[i];
  return found != 0;
}
// A NaN among the boundary strengths, by index and pixel.
std::string boundsFault(const LabelProblem& problem);
// The first NaN among the float costs, by index, pixel and label.
std::string costsFault(const LabelProblem& problem);

// Sizes the workspace for the problem. Compact: returns the full grid's
// cost buffer, to be filled at compactIndex(workspace.compact, x, y, k)
// with 0..kCompactMaxCost before solveProblem; throws std::bad_alloc,
// before allocating, when the problem does not fit beside what the
// workspace holds. Float backends: returns null; their memory is obtained
// by solveProblem, which reads problem.costs in place.
std::uint8_t* prepareProblem(SolverWorkspace& workspace, const LabelProblem& problem);

enum class SolveOutcome {
  solved,       // the labels (and beliefs, when asked) are in the result
  stopped,      // stopRequested said so; the result is left empty
  invalid,      // fault names what is wrong; the result is left empty
  outOfMemory,  // nothing large was left behind
};

struct SolveStatus {
  SolveOutcome outcome = SolveOutcome::solved;
  std::string fault;  // with invalid: a check's text
};

struct LabelDecision {
  std::vector<std::uint8_t> labels;  // width * height, row-major
  std::vector<float> around;         // with beliefs: 3 a pixel (see above)
};

// Checks the problem (problemFault, boundsFault, and on the float backends
// costsFault, found in the pass that sums the costs into the first coarse
// level) and solves it on its backend, deciding the labels and, with
// withBeliefs, the beliefs around them. A compact problem must have been
// prepared, and its costs written. stopRequested, when given, is asked on
// the calling thread before every pass of sweeps of the float backends (the
// compact backend never stops). Prints nothing.
SolveStatus solveProblem(SolverWorkspace& workspace, const LabelProblem& problem, bool withBeliefs,
                         LabelDecision& result, const std::function<bool()>* stopRequested = nullptr);

// status as the library's exceptions: std::invalid_argument with who
// before the fault, std::bad_alloc when the memory ran out. Returns whether
// the problem was solved (false: stopped).
bool requireSolved(const SolveStatus& status, const std::string& who);

}  // namespace quillmar

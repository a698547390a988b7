#include "solver/problem.h"

#include <cmath>
#include <new>
#include <stdexcept>
#include <utility>

#include "parallel/worker_pool.h"
#include "solver/belief_solver.h"
#include "solver/label_decision.h"
#include "solver/schedule.h"

namespace quillmar {
namespace {

std::string belowOne(const char* name, int value) {
  return std::string(name) + " must be at least 1, not " + std::to_string(value);
}

// c_cost and d_cost are the slope and ceiling of a cost: NaN would make
// every comparison false, and a negative or infinite one no cost at all.
std::string costFactorFault(float value, const char* name) {
  if (std::isfinite(value) && value >= 0.0f) return {};
  return std::string(name) + " must be a finite number of at least 0, not " + std::to_string(value);
}

// The compact messages are bytes: a truncation above 255 or a slope above
// it would not fit them, and a fraction of a step is not a step.
std::string compactStepFault(float value, float largest, const char* name, const char* largestText) {
  if (value == std::floor(value) && value <= largest) return {};
  return std::string(name) + " must be a whole number of steps from 0 to " + largestText +
         " on the compact solver, not " + std::to_string(value);
}

// Where the first NaN of values lies, as the pixel and label it belongs to.
std::string nanFault(const float* values, std::int64_t count, int width, int perPixel, const char* name) {
  std::int64_t i = 0;
  while (i < count && !std::isnan(values[i])) ++i;
  if (i == count) return {};
  const std::int64_t pixel = i / perPixel;
  std::string where = "pixel (" + std::to_string(pixel % width) + ", " + std::to_string(pixel / width) + ")";
  if (perPixel > 1) where += ", label " + std::to_string(i % perPixel);
  return std::string(name) + " holds NaN at index " + std::to_string(i) + " (" + where +
         "): a NaN cost never compares, and the labels would mean nothing";
}

std::int64_t pixelsOf(const LabelProblem& problem) {
  return static_cast<std::int64_t>(problem.width) * problem.height;
}

SolveStatus faulty(std::string fault) { return SolveStatus{SolveOutcome::invalid, std::move(fault)}; }

// The float backends: the problem's costs read in place, in the
// workspace's arena. A NaN among the costs is found while the solver sums
// them into its first coarse level, the one pass that reads them all: the
// solve then stops before its first sweep.
SolveStatus solveFloat(SolverWorkspace& workspace, const LabelProblem& problem, SweepKernel kernel, bool withBeliefs,
                       LabelDecision& result, const std::function<bool()>* stopRequested) {
  BeliefSolver solver(problem.width, problem.height, problem.labels, problem.bounds != nullptr, workspace.arena,
                      problem.costs);
  if (solver.allocFailed()) return SolveStatus{SolveOutcome::outOfMemory, {}};
  if (std::string fault = boundsFault(problem); !fault.empty()) return faulty(std::move(fault));
  bool stopped = false;
  const std::function<bool()> check = [&] {
    if (solver.dataCostHoldsNaN()) return true;
    return stopRequested && (stopped = (*stopRequested)());
  };
  solveScheduled(solver, problem.smoothness, problem.schedule, problem.bounds, nullptr, kernel, &check);
  if (solver.allocFailed()) return SolveStatus{SolveOutcome::outOfMemory, {}};
  if (solver.dataCostHoldsNaN()) return faulty(costsFault(problem));
  if (stopped) return SolveStatus{SolveOutcome::stopped, {}};
  result.labels.assign(solver.labels(), solver.labels() + solver.pixelCount);
  if (withBeliefs) {
    result.around.resize(static_cast<std::size_t>(solver.pixelCount) * 3);
    beliefsAroundLabels(solver, result.around.data());
  }
  return {};
}

// The compact backend's own loop (compact_solver.cpp) behind the seam: its
// hand-down runs inside the banded sweeps and its labels are decided row by
// row right behind the last sweep, while the rows are still in cache.
SolveStatus solveCompactProblem(SolverWorkspace& workspace, const LabelProblem& problem, bool withBeliefs,
                                LabelDecision& result) {
  const CompactWorkspace& ws = workspace.compact;
  if (ws.width != problem.width || ws.height != problem.height || ws.labels != problem.labels ||
      ws.withBounds != (problem.bounds != nullptr))
    return faulty("the compact workspace was not prepared for this problem");
  if (std::string fault = boundsFault(problem); !fault.empty()) return faulty(std::move(fault));
  CompactSmoothness smoothness;
  smoothness.sweeps = problem.schedule.coarseSweeps;
  smoothness.fullGridSweeps = problem.schedule.fullGridSweeps;
  smoothness.slope = static_cast<int>(problem.smoothness.c_cost);
  smoothness.jump = static_cast<int>(problem.smoothness.d_cost);
  smoothness.kind = problem.smoothness.kind;
  CompactResult solved = solveCompact(workspace.compact, smoothness, problem.bounds, withBeliefs);
  result.labels = std::move(solved.labels);
  result.around = std::move(solved.around);
  return {};
}

}  // namespace

SolverWorkspace::~SolverWorkspace() { unmapArena(arena); }

SolverWorkspace::SolverWorkspace(SolverWorkspace&& other) noexcept
    : arena(std::exchange(other.arena, LevelArena{})), compact(std::move(other.compact)) {}

SolverWorkspace& SolverWorkspace::operator=(SolverWorkspace&& other) noexcept {
  if (this != &other) {
    unmapArena(arena);
    arena = std::exchange(other.arena, LevelArena{});
    compact = std::move(other.compact);
  }
  return *this;
}

std::uint64_t solverHeldBytes(const SolverWorkspace& workspace) {
  return workspace.arena.bytes + compactHeldBytes(workspace.compact);
}

void releaseFloatArena(SolverWorkspace& workspace) { unmapArena(workspace.arena); }

std::string problemSizeRules(int width, int height, int labels) {
  if (width < 1) return belowOne("width", width);
  if (height < 1) return belowOne("height", height);
  if (labels < 1) return belowOne("labels", labels);
  if (labels > kMaxLabels)
    return "labels must be at most " + std::to_string(kMaxLabels) + ", not " + std::to_string(labels);
  return {};
}

std::string problemFault(const LabelProblem& problem) {
  if (std::string fault = problemSizeRules(problem.width, problem.height, problem.labels); !fault.empty())
    return fault;
  if (problem.backend != SolverBackend::compact && !problem.costs) return "costs must not be null";
  const Smoothness& smoothness = problem.smoothness;
  if (std::string fault = costFactorFault(smoothness.c_cost, "c_cost"); !fault.empty()) return fault;
  if (std::string fault = costFactorFault(smoothness.d_cost, "d_cost"); !fault.empty()) return fault;
  if (problem.backend == SolverBackend::compact) {
    if (std::string fault = compactStepFault(smoothness.d_cost, 255.0f, "d_cost", "255"); !fault.empty()) return fault;
    if (std::string fault = compactStepFault(smoothness.c_cost, smoothness.d_cost, "c_cost", "d_cost");
        !fault.empty())
      return fault;
  }
  return {};
}

std::string boundsFault(const LabelProblem& problem) {
  if (!problem.bounds || !anyNaN(problem.bounds, pixelsOf(problem))) return {};
  return nanFault(problem.bounds, pixelsOf(problem), problem.width, 1, "bounds");
}

std::string costsFault(const LabelProblem& problem) {
  if (!problem.costs) return {};
  return nanFault(problem.costs, pixelsOf(problem) * problem.labels, problem.width, problem.labels, "costs");
}

std::uint8_t* prepareProblem(SolverWorkspace& workspace, const LabelProblem& problem) {
  switch (problem.backend) {
    case SolverBackend::compact:
      return prepareCompact(workspace.compact, problem.width, problem.height, problem.labels,
                            problem.bounds != nullptr);
    case SolverBackend::reference:
    case SolverBackend::fast:
      break;
  }
  return nullptr;
}

SolveStatus solveProblem(SolverWorkspace& workspace, const LabelProblem& problem, bool withBeliefs,
                         LabelDecision& result, const std::function<bool()>* stopRequested) {
  if (std::string fault = problemFault(problem); !fault.empty()) return faulty(std::move(fault));
  const ScopedPoolCall call;
  try {
    switch (problem.backend) {
      case SolverBackend::reference: {
        // The plain kernel on one thread, as the reference build runs it.
        const ScopedWorkerCount threads(1);
        return solveFloat(workspace, problem, SweepKernel::reference, withBeliefs, result, stopRequested);
      }
      case SolverBackend::fast: {
        const ScopedWorkerCount threads(problem.threads);
        return solveFloat(workspace, problem, SweepKernel::fast, withBeliefs, result, stopRequested);
      }
      case SolverBackend::compact: {
        const ScopedWorkerCount threads(problem.threads);
        return solveCompactProblem(workspace, problem, withBeliefs, result);
      }
    }
  } catch (const std::bad_alloc&) {
    return SolveStatus{SolveOutcome::outOfMemory, {}};
  }
  return faulty("unknown solver backend");
}

bool requireSolved(const SolveStatus& status, const std::string& who) {
  switch (status.outcome) {
    case SolveOutcome::solved:
      return true;
    case SolveOutcome::stopped:
      return false;
    case SolveOutcome::invalid:
      throw std::invalid_argument(who + status.fault);
    case SolveOutcome::outOfMemory:
      throw std::bad_alloc();
  }
  return false;
}

}  // namespace quillmar

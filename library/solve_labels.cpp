// solveLabels and Solver: the public calls over the solver's seam
// (solver/problem.h), which checks the problem, solves it on the fast
// backend and says what went wrong; here its faults become the documented
// exceptions.
#include <functional>
#include <stdexcept>
#include <string>

#include "library/public_problem.h"
#include "library/solve_options.h"
#include "quillmar/quillmar.h"
#include "solver/problem.h"

namespace quillmar {

LabelProblem publicProblem(const float* costs, int width, int height, int labels, const Options& options,
                           const float* bounds) {
  LabelProblem problem;
  problem.width = width;
  problem.height = height;
  problem.labels = labels;
  // The costs and bounds are the caller's arrays, not copies, so they must stay alive and
  // unchanged until the solve has returned.
  problem.costs = costs;
  problem.bounds = bounds;
  problem.smoothness = solverSmoothness(options);
  problem.schedule = SweepSchedule{options.iterations, -1};
  problem.threads = options.threads;
  problem.backend = SolverBackend::fast;
  return problem;
}

void requireValidCall(const LabelProblem& problem, const Options& options, const std::string& who) {
  // The problem's faults come before those of the options: a call with width 0 and 300 threads is
  // told about the width.
  if (const std::string fault = problemFault(problem); !fault.empty()) throw std::invalid_argument(who + fault);
  if (const std::string fault = validate(options); !fault.empty()) throw std::invalid_argument(who + fault);
}

namespace {

const char* const kWho = "quillmar::solveLabels: ";

// The labels of one problem in the workspace; a stopped call returns none.
std::vector<std::uint8_t> solveIn(SolverWorkspace& workspace, const LabelProblem& problem, const Options& options,
                                  const std::function<bool()>* stopRequested) {
  requireValidCall(problem, options, kWho);
  LabelDecision solved;
  // A stopped solve makes requireSolved return false rather than throw. The empty vector is
  // unambiguous, since a solved problem has at least one pixel and so at least one label.
  if (!requireSolved(solveProblem(workspace, problem, false, solved, stopRequested), kWho)) return {};
  // The labels are a member of a local record, which a plain return would copy; the move hands
  // over the buffer.
  return std::move(solved.labels);
}

}  // namespace

std::vector<std::uint8_t> solveLabels(const float* costs, int width, int height, int labels,
                                      const Options& options, const float* bounds) {
  SolverWorkspace temporary;
  return solveIn(temporary, publicProblem(costs, width, height, labels, options, bounds), options, nullptr);
}

std::vector<std::uint8_t> solveLabels(const float* costs, int width, int height, int labels,
                                      const Options& options, const float* bounds,
                                      const std::function<bool()>& stopRequested) {
  SolverWorkspace temporary;
  // An empty std::function throws when called, so it is passed on as null, which the solver takes
  // as no stop check.
  return solveIn(temporary, publicProblem(costs, width, height, labels, options, bounds), options,
                 stopRequested ? &stopRequested : nullptr);
}

struct Solver::Memory {
  SolverWorkspace workspace;
};

Solver::Solver() : memory(std::make_unique<Memory>()) {}
Solver::~Solver() { release(); }
Solver::Solver(Solver&&) noexcept = default;
// The workspace held so far is released before the other's record takes its place. Without the
// self-assignment test, a solver moved onto itself would lose its kept memory. Afterwards other
// has a null memory pointer, which the remaining methods allow for.
Solver& Solver::operator=(Solver&& other) noexcept {
  if (this != &other) {
    release();
    memory = std::move(other.memory);
  }
  return *this;
}

std::vector<std::uint8_t> Solver::solveLabels(const float* costs, int width, int height, int labels,
                                              const Options& options, const float* bounds) {
  // A solver that was moved from has no record; it gets a new one here and can be used again.
  if (!memory) memory = std::make_unique<Memory>();
  return solveIn(memory->workspace, publicProblem(costs, width, height, labels, options, bounds), options, nullptr);
}

std::uint64_t Solver::heldBytes() const { return memory ? solverHeldBytes(memory->workspace) : 0; }

void Solver::release() {
  // Only the arena goes; the record stays, so the next solveLabels runs in the same workspace and
  // obtains its memory anew.
  if (memory) releaseFloatArena(memory->workspace);
}

}  // namespace quillmar

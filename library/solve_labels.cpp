#include <cmath>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "library/solve_options.h"
#include "library/value_checks.h"
#include "parallel/worker_pool.h"
#include "quillmar/quillmar.h"
#include "settings/problem_size.h"
#include "solver/belief_solver.h"
#include "solver/level_arena.h"
#include "solver/schedule.h"

namespace quillmar {
namespace {

const char* const kWho = "quillmar::solveLabels: ";

// Where the first NaN of values lies, as the pixel and label it belongs to.
[[noreturn]] void throwNaN(const float* values, std::int64_t count, int width, int perPixel, const char* name) {
  std::int64_t i = 0;
  while (i < count && !std::isnan(values[i])) ++i;
  const std::int64_t pixel = i / perPixel;
  std::string where = "pixel (" + std::to_string(pixel % width) + ", " + std::to_string(pixel / width) + ")";
  if (perPixel > 1) where += ", label " + std::to_string(i % perPixel);
  throw std::invalid_argument(std::string(kWho) + name + " holds NaN at index " + std::to_string(i) + " (" + where +
                              "): a NaN cost never compares, and the labels would mean nothing");
}

// The labels of one problem in the workspace's arena, the costs read in
// place; throws std::bad_alloc when the memory cannot be had. A stopped
// call returns no labels. A NaN among the costs is found while the solver
// sums them into its first coarse level, the one pass that reads them all:
// the solve then stops before its first sweep and the call throws.
std::vector<std::uint8_t> solveIn(LevelArena& workspace, const float* costs, int width, int height, int labels,
                                  const Options& options, const float* bounds,
                                  const std::function<bool()>* stopRequested) {
  ScopedWorkerCount threads(options.threads);
  BeliefSolver solver(width, height, labels, bounds != nullptr, workspace, costs);
  if (solver.allocFailed()) throw std::bad_alloc();
  if (bounds && anyNaN(bounds, solver.pixelCount)) throwNaN(bounds, solver.pixelCount, width, 1, "bounds");
  bool stopped = false;
  const std::function<bool()> check = [&] {
    if (solver.dataCostHoldsNaN()) return true;
    return stopRequested && (stopped = (*stopRequested)());
  };
  solve(solver, solverSmoothness(options), options.iterations, bounds, nullptr,
        SweepKernel::fast, &check);
  if (solver.allocFailed()) throw std::bad_alloc();
  if (solver.dataCostHoldsNaN()) throwNaN(costs, solver.cellCount, width, labels, "costs");
  if (stopped) return {};
  return std::vector<std::uint8_t>(solver.labels(), solver.labels() + solver.pixelCount);
}

void checkArguments(const float* costs, int width, int height, int labels, const Options& options) {
  if (const std::string fault = problemSizeFault(width, height, labels); !fault.empty())
    throw std::invalid_argument(kWho + fault);
  if (!costs) throw std::invalid_argument(std::string(kWho) + "costs must not be null");
  if (const std::string fault = validate(options); !fault.empty()) throw std::invalid_argument(kWho + fault);
}

// A workspace of its own, given back on every path out.
struct TemporaryArena {
  LevelArena arena;
  ~TemporaryArena() { unmapArena(arena); }
};

}  // namespace

std::vector<std::uint8_t> solveLabels(const float* costs, int width, int height, int labels,
                                      const Options& options, const float* bounds) {
  checkArguments(costs, width, height, labels, options);
  TemporaryArena temporary;
  return solveIn(temporary.arena, costs, width, height, labels, options, bounds, nullptr);
}

std::vector<std::uint8_t> solveLabels(const float* costs, int width, int height, int labels,
                                      const Options& options, const float* bounds,
                                      const std::function<bool()>& stopRequested) {
  checkArguments(costs, width, height, labels, options);
  TemporaryArena temporary;
  return solveIn(temporary.arena, costs, width, height, labels, options, bounds,
                 stopRequested ? &stopRequested : nullptr);
}

struct Solver::Memory {
  LevelArena arena;
};

Solver::Solver() : memory(std::make_unique<Memory>()) {}
Solver::~Solver() { release(); }
Solver::Solver(Solver&&) noexcept = default;
Solver& Solver::operator=(Solver&& other) noexcept {
  if (this != &other) {
    release();
    memory = std::move(other.memory);
  }
  return *this;
}

std::vector<std::uint8_t> Solver::solveLabels(const float* costs, int width, int height, int labels,
                                              const Options& options, const float* bounds) {
  checkArguments(costs, width, height, labels, options);
  if (!memory) memory = std::make_unique<Memory>();
  return solveIn(memory->arena, costs, width, height, labels, options, bounds, nullptr);
}

std::uint64_t Solver::heldBytes() const { return memory ? memory->arena.bytes : 0; }

void Solver::release() {
  if (memory) unmapArena(memory->arena);
}

}  // namespace quillmar

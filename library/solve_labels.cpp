#include <cmath>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "library/value_checks.h"
#include "parallel/worker_pool.h"
#include "quillmar/quillmar.h"
#include "solver/belief_solver.h"
#include "solver/level_arena.h"
#include "solver/schedule.h"

namespace quillmar {
namespace {

const char* const kWho = "quillmar::solveLabels: ";

void requireAtLeastOne(int value, const char* name) {
  if (value < 1)
    throw std::invalid_argument(std::string(kWho) + name + " must be at least 1, not " + std::to_string(value));
}

// c_cost and d_cost are the slope and ceiling of a cost: NaN would make
// every comparison false, and a negative or infinite one no cost at all.
void requireCostFactor(float value, const char* name) {
  if (!std::isfinite(value) || value < 0.0f)
    throw std::invalid_argument(std::string(kWho) + name + " must be a finite number of at least 0, not " +
                                std::to_string(value));
}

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

// Throws when costs or bounds hold a NaN: a parallel read of every value,
// which the solver then reads again in its own first pass.
void refuseNaN(const float* costs, const float* bounds, int width, int height, int labels) {
  const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
  const std::int64_t cells = pixels * labels;
  const std::int64_t grain = taskGrain(cells, 1, 1 << 20);
  std::vector<char> nanInChunk(static_cast<std::size_t>((cells + grain - 1) / grain), 0);
  parallelFor(cells, grain, [&](std::int64_t begin, std::int64_t end) {
    nanInChunk[static_cast<std::size_t>(begin / grain)] = anyNaN(costs + begin, end - begin);
  });
  for (char found : nanInChunk)
    if (found) throwNaN(costs, cells, width, labels, "costs");
  if (bounds && anyNaN(bounds, pixels)) throwNaN(bounds, pixels, width, 1, "bounds");
}

// The labels of one problem in the workspace's arena, the costs read in
// place; throws std::bad_alloc when the memory cannot be had. A stopped
// call returns no labels.
std::vector<std::uint8_t> solveIn(LevelArena& workspace, const float* costs, int width, int height, int labels,
                                  const Options& options, const float* bounds,
                                  const std::function<bool()>* stopRequested) {
  ScopedWorkerCount threads(options.threads);
  // The memory check comes first: a problem too large is refused before
  // any of its values is read.
  BeliefSolver solver(width, height, labels, bounds != nullptr, workspace, costs);
  if (solver.allocFailed) throw std::bad_alloc();
  refuseNaN(costs, bounds, width, height, labels);
  bool stopped = false;
  const std::function<bool()> noting = [&] { return stopped = (*stopRequested)(); };
  solve(solver, truncatedLinear(options.c_cost, options.d_cost), options.iterations, bounds, nullptr,
        SweepKernel::fast, stopRequested ? &noting : nullptr);
  if (solver.allocFailed) throw std::bad_alloc();
  if (stopped) return {};
  return std::vector<std::uint8_t>(solver.labels, solver.labels + solver.pixelCount);
}

void checkArguments(const float* costs, int width, int height, int labels, const Options& options) {
  requireAtLeastOne(width, "width");
  requireAtLeastOne(height, "height");
  requireAtLeastOne(labels, "labels");
  if (labels > kMaxLabels)
    throw std::invalid_argument(std::string(kWho) + "labels must be at most 256, not " + std::to_string(labels));
  if (!costs) throw std::invalid_argument(std::string(kWho) + "costs must not be null");
  requireCostFactor(options.c_cost, "c_cost");
  requireCostFactor(options.d_cost, "d_cost");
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

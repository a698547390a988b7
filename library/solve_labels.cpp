#include <new>
#include <stdexcept>
#include <string>

#include "parallel/worker_pool.h"
#include "quillmar/quillmar.h"
#include "solver/belief_solver.h"
#include "solver/level_arena.h"
#include "solver/schedule.h"

namespace quillmar {
namespace {

void requireAtLeastOne(int value, const char* name) {
  if (value < 1)
    throw std::invalid_argument(std::string("quillmar::solveLabels: ") + name + " must be at least 1, not " +
                                std::to_string(value));
}

// The labels of one problem in the workspace's arena, the costs read in
// place; throws std::bad_alloc when the memory cannot be had.
std::vector<std::uint8_t> solveIn(LevelArena& workspace, const float* costs, int width, int height, int labels,
                                  const Options& options, const float* bounds) {
  ScopedWorkerCount threads(options.threads);
  BeliefSolver solver(width, height, labels, bounds != nullptr, workspace, costs);
  if (solver.allocFailed) throw std::bad_alloc();
  solve(solver, truncatedLinear(options.c_cost, options.d_cost), options.iterations, bounds, nullptr);
  if (solver.allocFailed) throw std::bad_alloc();
  return std::vector<std::uint8_t>(solver.labels, solver.labels + solver.pixelCount);
}

void checkArguments(const float* costs, int width, int height, int labels) {
  requireAtLeastOne(width, "width");
  requireAtLeastOne(height, "height");
  requireAtLeastOne(labels, "labels");
  if (labels > kMaxLabels)
    throw std::invalid_argument("quillmar::solveLabels: labels must be at most 256, not " + std::to_string(labels));
  if (!costs) throw std::invalid_argument("quillmar::solveLabels: costs must not be null");
}

}  // namespace

std::vector<std::uint8_t> solveLabels(const float* costs, int width, int height, int labels,
                                      const Options& options, const float* bounds) {
  checkArguments(costs, width, height, labels);
  // A workspace of its own, given back on every path out.
  struct Temporary {
    LevelArena arena;
    ~Temporary() { unmapArena(arena); }
  } temporary;
  return solveIn(temporary.arena, costs, width, height, labels, options, bounds);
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
  checkArguments(costs, width, height, labels);
  if (!memory) memory = std::make_unique<Memory>();
  return solveIn(memory->arena, costs, width, height, labels, options, bounds);
}

std::uint64_t Solver::heldBytes() const { return memory ? memory->arena.bytes : 0; }

void Solver::release() {
  if (memory) unmapArena(memory->arena);
}

}  // namespace quillmar

#include <cstring>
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

// The labels of one problem, solved in the given solver, which has obtained
// its buffers; throws std::bad_alloc when it could not.
std::vector<std::uint8_t> solveIn(BeliefSolver& solver, const float* costs, const Options& options,
                                  const float* bounds) {
  if (solver.allocFailed) throw std::bad_alloc();
  float* level0 = solver.buffer(dataCost, 0);
  parallelFor(solver.cellCount, taskGrain(solver.cellCount, 1, 1 << 20), [&](std::int64_t begin, std::int64_t end) {
    std::memcpy(level0 + begin, costs + begin, static_cast<std::size_t>(end - begin) * sizeof(float));
  });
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
  ScopedWorkerCount threads(options.threads);
  BeliefSolver solver(width, height, labels, bounds != nullptr);
  return solveIn(solver, costs, options, bounds);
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
  ScopedWorkerCount threads(options.threads);
  BeliefSolver solver(width, height, labels, bounds != nullptr, memory->arena);
  return solveIn(solver, costs, options, bounds);
}

std::uint64_t Solver::heldBytes() const { return memory ? memory->arena.bytes : 0; }

void Solver::release() {
  if (memory) unmapArena(memory->arena);
}

}  // namespace quillmar

#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "library/value_checks.h"
#include "parallel/worker_pool.h"
#include "quillmar/quillmar.h"
#include "settings/problem_size.h"
#include "solver/belief_solver.h"
#include "solver/schedule.h"

namespace quillmar {
namespace {

const char* const kWho = "quillmar::solveLabels: ";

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

}  // namespace

std::vector<std::uint8_t> solveLabels(const float* costs, int width, int height, int labels,
                                      const Options& options, const float* bounds,
                                      const std::function<bool()>& stopRequested) {
  if (const std::string fault = problemSizeFault(width, height, labels); !fault.empty())
    throw std::invalid_argument(kWho + fault);
  if (!costs) throw std::invalid_argument(std::string(kWho) + "costs must not be null");
  requireCostFactor(options.c_cost, "c_cost");
  requireCostFactor(options.d_cost, "d_cost");

  ScopedWorkerCount threads(options.threads);
  BeliefSolver solver(width, height, labels, bounds != nullptr);
  if (solver.allocFailed) throw std::bad_alloc();
  float* level0 = solver.buffer(dataCost, 0);
  const std::int64_t grain = taskGrain(solver.cellCount, 1, 1 << 20);
  std::vector<char> nanInChunk(static_cast<std::size_t>((solver.cellCount + grain - 1) / grain), 0);
  parallelFor(solver.cellCount, grain, [&](std::int64_t begin, std::int64_t end) {
    nanInChunk[static_cast<std::size_t>(begin / grain)] = copyFindingNaN(level0 + begin, costs + begin, end - begin);
  });
  for (char found : nanInChunk)
    if (found) throwNaN(costs, solver.cellCount, width, labels, "costs");
  if (bounds && anyNaN(bounds, solver.pixelCount)) throwNaN(bounds, solver.pixelCount, width, 1, "bounds");

  const std::function<bool()>* stop = stopRequested ? &stopRequested : nullptr;
  bool stopped = false;
  const std::function<bool()> noting = [&] { return stopped = (*stop)(); };
  solve(solver, options.c_cost, options.iterations, bounds, options.d_cost, nullptr, SweepKernel::fast,
        stop ? &noting : nullptr);
  if (solver.allocFailed) throw std::bad_alloc();
  if (stopped) return {};
  return std::vector<std::uint8_t>(solver.labels, solver.labels + solver.pixelCount);
}

std::vector<std::uint8_t> solveLabels(const float* costs, int width, int height, int labels,
                                      const Options& options, const float* bounds) {
  return solveLabels(costs, width, height, labels, options, bounds, std::function<bool()>());
}

}  // namespace quillmar

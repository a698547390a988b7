#include "quillmar/beliefs.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "library/solve_options.h"
#include "parallel/worker_pool.h"
#include "settings/problem_size.h"
#include "solver/belief_solver.h"
#include "solver/label_decision.h"
#include "solver/schedule.h"

namespace quillmar {
LabelBeliefs solveLabelsWithBeliefs(const float* costs, int width, int height, int labels, const Options& options,
                                    const float* bounds) {
  if (const std::string fault = problemSizeFault(width, height, labels); !fault.empty())
    throw std::invalid_argument("quillmar::solveLabelsWithBeliefs: " + fault);
  if (!costs) throw std::invalid_argument("quillmar::solveLabelsWithBeliefs: costs must not be null");
  if (const std::string fault = validate(options); !fault.empty())
    throw std::invalid_argument("quillmar::solveLabelsWithBeliefs: " + fault);

  ScopedWorkerCount threads(options.threads);
  BeliefSolver solver(width, height, labels, bounds != nullptr);
  if (solver.allocFailed()) throw std::bad_alloc();
  float* level0 = solver.buffer(dataCost, 0);
  parallelFor(solver.cellCount, taskGrain(solver.cellCount, 1, 1 << 20), [&](std::int64_t begin, std::int64_t end) {
    std::memcpy(level0 + begin, costs + begin, static_cast<std::size_t>(end - begin) * sizeof(float));
  });
  solve(solver, solverSmoothness(options), options.iterations, bounds, nullptr);
  if (solver.allocFailed()) throw std::bad_alloc();
  LabelBeliefs result;
  result.labels.assign(solver.labels(), solver.labels() + solver.pixelCount);
  result.around.resize(static_cast<std::size_t>(solver.pixelCount) * 3);
  beliefsAroundLabels(solver, result.around.data());
  return result;
}

}  // namespace quillmar

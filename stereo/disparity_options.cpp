// The check of the disparity map's options, apart from the map itself.
#include <string>

#include "parallel/worker_pool.h"
#include "stereo/disparity.h"

namespace quillmar {

std::string validate(const DisparityOptions& options) {
  if (std::string fault = validate(options.costs); !fault.empty()) return fault;
  if (options.tolerance < 0) return "tolerance must be at least 0, not " + std::to_string(options.tolerance);
  if (options.medianWindow < 1 || options.medianWindow > kMaxMedianWindow)
    return "medianWindow must be 1 to " + std::to_string(kMaxMedianWindow) + ", not " +
           std::to_string(options.medianWindow);
  if (options.threads < 0 || options.threads > kMaxWorkerThreads)
    return "threads must be 0 (one per core) to " + std::to_string(kMaxWorkerThreads) + ", not " +
           std::to_string(options.threads);
  if (options.subpixel != SubpixelSource::none && options.subpixel != SubpixelSource::costs &&
      options.subpixel != SubpixelSource::beliefs)
    return "subpixel must be none, costs or beliefs, not " + std::to_string(static_cast<int>(options.subpixel));
  if (options.solver != SolverBackend::reference && options.solver != SolverBackend::fast &&
      options.solver != SolverBackend::compact)
    return "solver must be reference, fast or compact, not " + std::to_string(static_cast<int>(options.solver));
  return std::string();
}

}  // namespace quillmar

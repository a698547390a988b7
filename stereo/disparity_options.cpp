// The check of the disparity map's options, apart from the map itself.
#include <string>

#include "parallel/worker_pool.h"
#include "stereo/disparity.h"
#include "solver/belief_solver.h"

namespace quillmar {

// Returns an empty string when the options pass, otherwise the message for the first fault found.
// Limits wider than those of the cost options are checked here on a copy, which is then brought
// within the narrower limits so that the cost options' own validate can judge the remaining
// fields. The caller's options stay unchanged, and the messages quote the caller's numbers.
std::string validate(const DisparityOptions& options) {
  // A range below 0 is solved as the range from 0 (see solveDisparityViews).
  StereoCostOptions fromZero = options.costs;
  if (fromZero.minDisparity < 0) {
    // Tested before the start becomes 0, since no later check would see how far below 0 it was.
    if (fromZero.minDisparity < -kLargestDisparity)
      return "minDisparity must be " + std::to_string(-kLargestDisparity) + " to " + std::to_string(kLargestDisparity) +
             ", not " + std::to_string(fromZero.minDisparity);
    fromZero.minDisparity = 0;
  }
  // Above kMaxLabels the narrowed solve takes bands of at most kMaxLabels.
  if (fromZero.labelCount > kMaxLabels) {
    if (fromZero.labelCount > kMaxDisparityLabels)
      return "labels must be 1 to " + std::to_string(kMaxDisparityLabels) + ", not " +
             std::to_string(fromZero.labelCount);
    if (options.rangeSolve == RangeSolve::full)
      return "labels must be 1 to " + std::to_string(kMaxLabels) + " for the full-range solve, not " +
             std::to_string(fromZero.labelCount) + " (the narrowed solve takes up to " +
             std::to_string(kMaxDisparityLabels) + ")";
    // The end of the range is tested while the copy still has the full count; once that is cut to
    // kMaxLabels, the cost check sees only a shorter range.
    if (fromZero.minDisparity + fromZero.labelCount - 1 > kLargestDisparity)
      return "minDisparity + labels - 1 must be at most " + std::to_string(kLargestDisparity);
    fromZero.labelCount = kMaxLabels;
  }
  if (std::string fault = validate(fromZero); !fault.empty()) {
    // rfind from position 0 matches only at the start of the message. A count of 0 skips the block
    // above and is caught by the cost check, whose text is replaced so that it gives the wider
    // limit that holds here. This relies on that check's exact wording: if it changes, the text
    // passes through unreplaced.
    if (fault.rfind("labels must be 1 to", 0) == 0)
      return "labels must be 1 to " + std::to_string(kMaxDisparityLabels) + ", not " +
             std::to_string(options.costs.labelCount);
    if (fault.rfind("minDisparity must be 0 to", 0) == 0)
      return "minDisparity must be " + std::to_string(-kLargestDisparity) + " to " + std::to_string(kLargestDisparity) +
             ", not " + std::to_string(options.costs.minDisparity);
    return fault;
  }
  if (options.tolerance < 0) return "tolerance must be at least 0, not " + std::to_string(options.tolerance);
  if (options.medianWindow < 1 || options.medianWindow > kMaxMedianWindow)
    return "medianWindow must be 1 to " + std::to_string(kMaxMedianWindow) + ", not " +
           std::to_string(options.medianWindow);
  if (options.threads < 0 || options.threads > kMaxWorkerThreads)
    return "threads must be 0 (one per core) to " + std::to_string(kMaxWorkerThreads) + ", not " +
           std::to_string(options.threads);
  // A cast can put an unnamed number into an enum, so the accepted values are listed; a new one is
  // refused until it is added here.
  if (options.subpixel != SubpixelSource::none && options.subpixel != SubpixelSource::costs &&
      options.subpixel != SubpixelSource::beliefs)
    return "subpixel must be none, costs or beliefs, not " + std::to_string(static_cast<int>(options.subpixel));
  if (options.solver != SolverBackend::reference && options.solver != SolverBackend::fast &&
      options.solver != SolverBackend::compact)
    return "solver must be reference, fast or compact, not " + std::to_string(static_cast<int>(options.solver));
  return std::string();
}

}  // namespace quillmar

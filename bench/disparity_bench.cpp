// Costs and solving of the disparity map, decoded images in, map out, no
// file writing: the part of `quillmar-costs disparity` that compares with
// OpenCV's StereoSGBM::compute.
//
//   disparity_bench LEFT RIGHT LABELS THREADS [REPEATS] [compact|fresh|float] [SECOND_VIEW_COARSE_SWEEPS [SECOND_VIEW_FULL_GRID_SWEEPS]]
//
// Prints the fastest of REPEATS runs (default 5) in seconds, the check and
// fill included. compact (the default) runs every call in one kept
// DisparityWorkspace and into one kept map, as a program matching many
// pairs would (and as StereoSGBM keeps its buffers between compute calls,
// and a caller its output matrix); fresh gives each
// call a workspace of its own, as the command line's single call has;
// float is the float solver.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "disparity_args.h"

int main(int argc, char** argv) {
  using namespace quillmar;
  StereoView left, right;
  DisparityOptions options;
  if (const int status = readDisparityArguments(
          argc, argv, 5,
          "disparity_bench LEFT RIGHT LABELS THREADS [REPEATS] [compact|fresh|float] [SECOND_VIEW_COARSE_SWEEPS "
          "[SECOND_VIEW_FULL_GRID_SWEEPS]]",
          left, right, options))
    return status;
  const int repeats = argc > 5 ? std::atoi(argv[5]) : 5;
  const std::string path = argc > 6 ? argv[6] : "compact";
  if (path != "compact" && path != "fresh" && path != "float") {
    std::fprintf(stderr, "unknown path '%s': compact, fresh or float\n", path.c_str());
    return 2;
  }
  options.solver = path != "float" ? SolverBackend::compact : SolverBackend::fast;
  if (argc > 7) options.secondViewSweeps.coarse = std::atoi(argv[7]);
  if (argc > 8) options.secondViewSweeps.fullGrid = std::atoi(argv[8]);
  DisparityWorkspace kept;
  DisparityMap map;
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (path == "compact") {
      disparityMap(left, right, options, kept, map);
    } else {
      map = disparityMap(left, right, options);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, seconds);
    if (map.disparity.empty()) return 1;
  }
  std::printf("%.4f\n", best);
  return 0;
}

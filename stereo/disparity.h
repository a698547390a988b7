#pragma once
// A disparity map from a rectified pair: the costs of both views, both
// solved by the library, checked against each other, and the pixels that
// fail the check filled from the background. Pixels in, integer
// disparities out; the tools and the installed library both call it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stereo/compact_costs.h"
#include "stereo/edge_bounds.h"
#include "stereo/gradient_cost.h"
#include "stereo/gradient_move.h"
#include "imaging/images.h"
#include "stereo/matching_cost.h"
#include "stereo/occlusion_fill.h"
#include "stereo/subpixel.h"
#include "solver/compact_solver.h"
#include "solver/problem.h"

namespace quillmar {

// The smoothness a stereo problem is solved with: sweeps per grid level and
// the truncated-linear cost min(slope * |a - b|, jump) between neighbours.
struct StereoSmoothness {
  int sweeps = 0;
  float slope = 0.0f;
  float jump = 0.0f;
};

// For a stereo cost table solved as it is (the stereo tables' settings).
StereoSmoothness stereoSmoothness(const StereoCostOptions& costs);

// Sweeps of one view on the compact solver.
struct CompactSweeps {
  int coarse = 0;    // per coarse level
  int fullGrid = 0;  // on the full grid
};

// For each view of the disparity map, whose check and fill follow.
StereoSmoothness disparitySmoothness(const StereoCostOptions& costs);

// Where the three values around each whole disparity come from.
enum class SubpixelSource {
  none,     // whole disparities only
  costs,    // the matching costs summed over a small window
  beliefs,  // the solver's beliefs
};

// The gradient term's share with the blended cost (see gradient_cost.h):
// Tsukuba's background matched a quarter pixel low on grey values and
// census alike, and the gradient moves most of its whole labels to the
// truth. 0.2 to 0.5 moved more of Tsukuba's but cost Teddy and the bars of
// the synthetic thin scene.
inline constexpr float kDisparityGradientShare = 0.1f;
inline constexpr float kDisparityGradientTruncate = 8.0f;

// The defaults are the best found on Tsukuba, Venus and Teddy and the
// synthetic scenes: any disagreement rejects a pixel (a tolerance of 1 let
// the foreground's halo through), and a median of 3 beat 5 to 9.
// The widest median over the filled pixels: 65025 values a pixel, far past
// any hole a fill leaves, and small enough that no count of its values
// overflows.
inline constexpr int kMaxMedianWindow = 255;

struct DisparityOptions {
  // Labels, smallest disparity and the cost; the occlusion prior is not used.
  StereoCostOptions costs{.truncate = kDisparityAdCensusTruncate};
  bool bounds = true;       // weaken smoothing across the reference image's edges
  EdgeBoundOptions edges;
  // Blended cost only; a share of 0 leaves the cost as stereo makes it.
  GradientCostOptions gradient{kDisparityGradientShare, kDisparityGradientTruncate};
  // Compact solver, blended cost with the gradient term: the left view's
  // whole labels moved by one where the gradient and the costs around them agree
  // (see gradient_move.h; Tsukuba's pixels one below the truth).
  GradientMoveOptions move;
  SubpixelSource subpixel = SubpixelSource::costs;
  int subpixelCostWindow = 5;  // side of the window the costs are summed over
  SubpixelOptions refinement;
  int tolerance = 0;        // left and right disparities this far apart still agree
  int medianWindow = 3;     // side of the median over the filled pixels, 1 to kMaxMedianWindow
  int threads = 0;          // the solver's threads, 0 to kMaxWorkerThreads; 0: one per core
  // The solver's backend (solver/problem.h): the compact one (whole-number
  // costs, byte messages, one workspace for both views: see
  // solver/compact_solver.h), or a float one (fast, or its reference).
  SolverBackend solver = SolverBackend::compact;
  // Sweeps of the compact solver, per coarse level and on the full grid, of
  // the left view and of the right one, which only checks the left. Ten on
  // the coarse levels carry the messages across large regions; the full
  // grid, four times the work of all coarse levels together, then needs
  // few: against 20 sweeps on every level of both views (10 on the right),
  // this schedule does a third of the work and moved the bad pixels of the
  // Middlebury pairs and the synthetic scenes by less than a tenth of a
  // point (bench/README.md).
  CompactSweeps firstViewSweeps{10, 5};
  CompactSweeps secondViewSweeps{5, 3};
};

// What is wrong with the options, as a sentence naming the field as the
// public StereoOptions does: the costs' faults (validate of
// StereoCostOptions), then tolerance, medianWindow, threads and the
// subpixel source and solver (values of their enums); empty when nothing
// is. The library's computeDisparity, the Python bindings (through the
// public validate) and quillmar-costs disparity refuse options by it.
std::string validate(const DisparityOptions& options);

// The memory a disparity map of the compact solver takes at its peak,
// nullopt when it overflows.
std::optional<std::uint64_t> disparityMemoryBytes(int width, int height, int labels, bool bounds);

// What the compact path keeps between pairs: the solver's buffers, tens of
// megabytes for a Middlebury pair, which a fresh call has the kernel clear
// page by page (a tenth of Teddy's time), and the pair's large vectors
// (the views' copies, signatures, gradients, boundary strengths, both
// maps, the values around the winners), which the allocator gave back to
// the system at the end of each call, so that the next one faulted them
// in again on one thread. They grow to the largest pair seen and serve
// every pair of that size or smaller. One call at a time per workspace;
// the float solver uses only the maps.
struct DisparityWorkspace {
  SolverWorkspace solver;
  StereoMatcher matcher;        // both views' copies and signatures
  CompactCostBuffers costs;     // the views' gradients
  std::vector<float> bounds;    // a view's boundary strengths
  std::vector<int> secondView;  // the right view's disparities, mirrored
  GradientMoveBuffers moves;    // the left view's wishes and moves
  DisparityPair pair;           // what disparityMap checks
  // The check's: single fits, their averages, and the fill's own buffers.
  std::vector<float> fitted;
  std::vector<float> refined;
  FilledRefinedDisparity filled;
  std::vector<float> unfiltered;
};

// Bytes the workspace holds.
std::uint64_t disparityWorkspaceBytes(const DisparityWorkspace& workspace);

// Both views solved: left pixel x matches right pixel x - left[x], right
// pixel x matches left pixel x + right[x]. left and right have equal sizes.
// Throws std::bad_alloc when the problem does not fit in memory.
DisparityPair solveDisparityViews(const StereoView& left, const StereoView& right, const DisparityOptions& options);

struct DisparityMap {
  int width = 0;
  int height = 0;
  std::vector<int> disparity;          // the left view's, every pixel filled, row-major (refined ones rounded)
  std::vector<std::uint8_t> consistent;  // 1 where both views agree (the unfilled pixels)
  // Every pixel's disparity refined below a pixel (confirmed pixels from the
  // values around their winners, the others filled from those); the whole
  // disparities as floats when the options ask for none.
  std::vector<float> refined;
};

// The left view checked against the right one and filled where they disagree.
DisparityMap checkedDisparity(const DisparityPair& pair, const DisparityOptions& options);

// Both steps; with a workspace, in its kept buffers, with the same bits.
DisparityMap disparityMap(const StereoView& left, const StereoView& right, const DisparityOptions& options);
DisparityMap disparityMap(const StereoView& left, const StereoView& right, const DisparityOptions& options,
                          DisparityWorkspace& workspace);
// The same into map, whose buffers are reused: a sequence of pairs that
// keeps its map, as a caller of StereoSGBM keeps its output matrix, has
// no fresh memory to fault in (on Teddy's size a few hundred pages a call).
void disparityMap(const StereoView& left, const StereoView& right, const DisparityOptions& options,
                  DisparityWorkspace& workspace, DisparityMap& map);

}  // namespace quillmar

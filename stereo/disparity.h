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

// How the range of disparities is solved: every label on the full grid, or
// narrowed: a coarse solve of the whole range on the pair shrunk until the
// range takes at most kCoarseLabels labels, then on the full grid a band of
// at most kMaxLabels labels per tile around what the coarse solve found
// there (see narrowedDisparityMap). automatic narrows ranges above
// kMaxLabels, which the full solve cannot take, and pairs whose full solve
// would take more than kFullSolveBudget by disparityMemoryBytes.
enum class RangeSolve { automatic, full, narrowed };

// The most memory automatic lets a full-range solve take: 2 GiB. The pairs
// below it (Middlebury's, KITTI's at up to 256 labels, 1280 x 720 at 128)
// keep the full solve's bytes; 1920 x 1080 at 128 labels and larger pairs
// or ranges are narrowed, whose peak grows with the pair alone.
inline constexpr std::uint64_t kFullSolveBudget = std::uint64_t{2} << 30;
// What the narrowed solve's tiles solved at once may hold together: 384
// bytes a pixel of the pair, from kFullSolveBudget up to twice it. It grows
// with the pair so that a 5-megapixel pair stays within 3 GiB while a
// 12-megapixel one keeps a lane per thread. (With tiles of 320 and margins
// of 64, 2 GiB left too few lanes for 4000 x 3000 at 256 labels: 4.2 s
// against 2.2 s with 4 GiB on a loaded machine; 2880 x 1920 peaked at
// 3.25 GiB with 4 GiB.)
std::uint64_t tileLanesBudget(int width, int height);

// The most disparities a map takes (narrowed above kMaxLabels).
inline constexpr int kMaxDisparityLabels = 4096;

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
  RangeSolve rangeSolve = RangeSolve::automatic;
};

// Whether the options' range is solved narrowed on a pair of the given
// size (see RangeSolve).
bool solvesNarrowed(const DisparityOptions& options, int width, int height);

// What is wrong with the options, as a sentence naming the field as the
// public StereoOptions does: the costs' faults (validate of
// StereoCostOptions, but minDisparity may be as low as
// -kLargestDisparity), then tolerance, medianWindow, threads and the
// subpixel source and solver (values of their enums); empty when nothing
// is. The library's computeDisparity, the Python bindings (through the
// public validate) and quillmar-costs disparity refuse options by it.
std::string validate(const DisparityOptions& options);

// The width the views are solved at: a range that starts below 0 is solved
// from 0 on views widened by as many columns (see solveDisparityViews).
int disparitySolvedWidth(int width, const StereoCostOptions& costs);

// What is wrong with the range for a pair of the given width, as a
// sentence naming the values: a range in which every match lies outside
// the other image. Empty when it fits.
std::string disparityRangeProblem(const StereoCostOptions& costs, int width);

// The memory a disparity map of the compact solver takes at its peak,
// nullopt when it overflows.
std::optional<std::uint64_t> disparityMemoryBytes(int width, int height, int labels, bool bounds);

// The same for a narrowed solve: the coarse solve's, one tile's and the
// full pair's maps; it grows with the pair, not with the pair times the
// range.
// The tiles are solved threads at a time, as far as their workspaces fit
// in kFullSolveBudget together.
std::optional<std::uint64_t> narrowedDisparityMemoryBytes(int width, int height, int labels, bool bounds,
                                                          int threads);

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
// minDisparity may be below 0 (verged cameras): a match beyond either edge
// of the other image takes its edge pixel's costs and is not confirmed.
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

// The narrowed solve of the whole map (RangeSolve::narrowed): the pair
// shrunk by a whole factor until the range takes at most kCoarseLabels
// labels and solved whole; then the full grid in tiles of kNarrowTile
// pixels, each solved with a band of labels that holds most of what the
// coarse map found over the tile and its margin, widened by the coarse
// step and more where the coarse views disagree. Each tile is solved with
// a margin around it and its own right view, checked there, and the whole
// map is filled once. The disparityMap calls take it when the options ask.
inline constexpr int kCoarseLabels = 128;
inline constexpr int kNarrowTile = 320;
DisparityMap narrowedDisparityMap(const StereoView& left, const StereoView& right, const DisparityOptions& options,
                                  DisparityWorkspace& workspace);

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

#include "stereo/disparity.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>
#include <utility>

#include "parallel/worker_pool.h"
#include "stereo/compact_costs.h"
#include "stereo/gradient_move.h"
#include "solver/belief_solver.h"
#include "solver/compact_solver.h"
#include "solver/problem.h"

namespace quillmar {
namespace {

// Names the disparity map in the solver's faults.
const char* const kWho = "the disparity map's solver: ";

// Whether the left view's labels move by the gradient: the compact solver's
// blended cost with its gradient term.
bool movesByGradient(const DisparityOptions& options) {
  return options.solver == SolverBackend::compact && options.costs.kind == StereoCostKind::adCensus &&
         options.gradient.share > 0.0f && options.move.vote <= 1.0f;
}

// Labels of one view, as disparities; with around, also the values around
// each pixel's winner that the options' refinement takes.
std::vector<int> solveView(const StereoView& reference, const StereoView& other, const DisparityOptions& options,
                           std::vector<float>* around) {
  // The check and fill do the occlusion prior's work, on the solved maps.
  StereoCostOptions costs = options.costs;
  costs.occlusionPrior = false;
  const int w = reference.grey.width, h = reference.grey.height;
  const StereoMatcher matcher = makeStereoMatcher(reference, other, costs);
  std::vector<float> volume = stereoCostVolume(matcher);
  if (costs.kind == StereoCostKind::adCensus) blendGradientCost(volume, matcher, options.gradient);
  std::vector<float> bounds;
  if (options.bounds) bounds = edgeBounds(reference.colour, options.edges);
  const StereoSmoothness smoothness = disparitySmoothness(costs);
  LabelProblem problem;
  problem.width = w;
  problem.height = h;
  problem.labels = costs.labelCount;
  problem.costs = volume.data();
  problem.bounds = bounds.empty() ? nullptr : bounds.data();
  problem.smoothness = truncatedLinear(smoothness.slope, smoothness.jump);
  problem.schedule = SweepSchedule{smoothness.sweeps, -1};
  problem.threads = options.threads;
  problem.backend = options.solver;
  const bool withBeliefs = around && options.subpixel == SubpixelSource::beliefs;
  // A workspace of this view's own, given back at its end.
  SolverWorkspace workspace;
  LabelDecision solved;
  requireSolved(solveProblem(workspace, problem, withBeliefs, solved), kWho);
  if (withBeliefs) *around = std::move(solved.around);
  std::vector<int> disparities(solved.labels.size());
  for (std::size_t i = 0; i < solved.labels.size(); ++i) disparities[i] = costs.minDisparity + solved.labels[i];
  if (around && options.subpixel == SubpixelSource::costs) {
    *around = costsAroundDisparities(volume, w, h, costs.labelCount, costs.minDisparity, disparities,
                                     options.subpixelCostWindow);
  }
  return disparities;
}

StereoSmoothness scaledToCost(const SmoothnessShares& shares, const StereoCostOptions& costs) {
  const float largestCost = largestStereoCost(costs);
  return StereoSmoothness{shares.sweeps, shares.slope * largestCost, shares.jump * largestCost};
}

// The compact solver's whole costs: the largest stereo cost becomes the
// largest step count that keeps the truncation within a byte.
struct CompactScale {
  float perCost = 0.0f;  // whole steps per unit of cost
  CompactSmoothness smoothness;
};

CompactScale compactScale(const StereoCostOptions& costs, const StereoSmoothness& smoothness, CompactSweeps sweeps) {
  const float largest = largestStereoCost(costs);
  const float jumpShare = largest > 0.0f ? smoothness.jump / largest : 1.0f;
  int steps = kCompactMaxCost;
  if (jumpShare > 0.0f) steps = std::clamp(static_cast<int>(255.0f / jumpShare), 1, kCompactMaxCost);
  CompactScale scale;
  scale.perCost = largest > 0.0f ? static_cast<float>(steps) / largest : 0.0f;
  const auto whole = [&](float value) { return std::clamp(static_cast<int>(std::lround(value * scale.perCost)), 0, 255); };
  scale.smoothness.sweeps = sweeps.coarse;
  scale.smoothness.fullGridSweeps = sweeps.fullGrid;
  scale.smoothness.jump = whole(smoothness.jump);
  scale.smoothness.slope = std::min(whole(smoothness.slope), scale.smoothness.jump);
  return scale;
}

// solveView on the compact solver, in the given workspace, into
// disparities. mirroredPair: matcher is the mirror of the pair whose costs
// the workspace holds from the last call (the solver only reads them),
// which become this view's.
void solveViewCompact(const StereoMatcher& matcher, const DisparityOptions& options, DisparityWorkspace& kept,
                      CompactSweeps sweeps, std::vector<float>* around, bool mirroredPair,
                      std::vector<int>& disparities) {
  CompactWorkspace& workspace = kept.solver.compact;
  const StereoView& reference = matcher.left;
  const StereoCostOptions& costs = matcher.options;
  const int w = reference.grey.width, h = reference.grey.height, L = costs.labelCount;
  if (options.bounds) edgeBounds(reference.colour, options.edges, kept.bounds);
  const CompactScale scale = compactScale(costs, disparitySmoothness(costs), sweeps);
  LabelProblem problem;
  problem.width = w;
  problem.height = h;
  problem.labels = L;
  problem.bounds = options.bounds ? kept.bounds.data() : nullptr;
  problem.smoothness = truncatedLinear(static_cast<float>(scale.smoothness.slope),
                                       static_cast<float>(scale.smoothness.jump));
  problem.schedule = SweepSchedule{scale.smoothness.sweeps, scale.smoothness.fullGridSweeps};
  problem.threads = options.threads;
  problem.backend = SolverBackend::compact;
  std::uint8_t* volume = prepareProblem(kept.solver, problem);
  if (mirroredPair) {
    compactMirroredCosts(matcher, options.gradient, scale.perCost, workspace, volume, kept.costs);
  } else {
    compactCosts(matcher, options.gradient, scale.perCost, workspace, volume, kept.costs);
  }
  const bool withBeliefs = around && options.subpixel == SubpixelSource::beliefs;
  LabelDecision solved;
  requireSolved(solveProblem(kept.solver, problem, withBeliefs, solved), kWho);
  disparities.resize(solved.labels.size());
  if (withBeliefs) *around = std::move(solved.around);
  const bool costsAround = around && options.subpixel == SubpixelSource::costs;
  // The gradient move: the left view only (the check confirms its moves,
  // see confirmMoves); the gradients are there with the gradient term. Its
  // steps share the loops over the rows that are there anyway: the labels'
  // conversion takes each row's values, the costs around the winners (which
  // then come from the moved labels) each row's moves.
  const bool moving = !mirroredPair && movesByGradient(options);
  GradientMoveBuffers& moves = kept.moves;
  if (moving) prepareGradientMove(moves, L, w, h);
  parallelFor(h, taskGrain(h, static_cast<std::int64_t>(w) * (moving ? 20 : 5), 1 << 16),
              [&](std::int64_t begin, std::int64_t end) {
    for (auto i = static_cast<std::size_t>(begin) * w; i < static_cast<std::size_t>(end) * w; ++i)
      disparities[i] = costs.minDisparity + solved.labels[i];
    if (moving) {
      gradientMoveValues(workspace, costs.minDisparity, kept.costs.leftGradient, kept.costs.rightGradient, options.move,
                         disparities, static_cast<int>(begin), static_cast<int>(end), moves);
    }
  });
  if (!moving) {
    if (costsAround) compactCostsAround(workspace, costs.minDisparity, disparities, options.subpixelCostWindow, *around);
    return;
  }
  gradientMoveWishes(workspace, costs.minDisparity, options.move, disparities, moves);
  const auto move = [&](int begin, int end) { applyGradientMoves(options.move, w, h, begin, end, disparities, moves); };
  if (costsAround) {
    compactCostsAround(workspace, costs.minDisparity, disparities, options.subpixelCostWindow, *around, move);
  } else {
    parallelFor(h, taskGrain(h, static_cast<std::int64_t>(w) * 8, 1 << 15),
                [&](std::int64_t begin, std::int64_t end) { move(static_cast<int>(begin), static_cast<int>(end)); });
  }
}

// The view with its first and last columns repeated before and after it
// times: a match beyond the image's edge takes the edge's pixel, as the
// costs do left of column 0.
StereoView widenedView(const StereoView& view, int before, int after) {
  const int w = view.grey.width, h = view.grey.height, wide = w + before + after;
  const auto widen = [&](const std::vector<std::uint8_t>& pixels, int channels, std::vector<std::uint8_t>& out) {
    out.resize(static_cast<std::size_t>(wide) * h * channels);
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* row = pixels.data() + static_cast<std::size_t>(y) * w * channels;
      std::uint8_t* to = out.data() + static_cast<std::size_t>(y) * wide * channels;
      for (int x = 0; x < wide; ++x) {
        const int from = std::clamp(x - before, 0, w - 1);
        std::copy(row + from * channels, row + (from + 1) * channels, to + x * channels);
      }
    }
  };
  StereoView out;
  out.grey.width = out.colour.width = wide;
  out.grey.height = out.colour.height = h;
  out.colour.channels = view.colour.channels;
  widen(view.grey.pixels, 1, out.grey.pixels);
  widen(view.colour.pixels, view.colour.channels, out.colour.pixels);
  return out;
}

void solveViewsInto(const StereoView& left, const StereoView& right, const DisparityOptions& options,
                    DisparityWorkspace& kept, DisparityPair& pair);

// A range that starts below 0 (verged cameras: a left pixel may match to
// its right) solved as the range from 0 on a wider pair: the left image
// shifted right by the shift, the right image continued by as many
// columns. Left pixel x at disparity d then sits at x + shift and matches
// right pixel x - d, at disparity d + shift >= 0, so every cost and kernel
// of the range from 0 serves. The maps are cut back to the pair and
// shifted back; a match in the added columns lies outside the right image,
// which the check leaves unconfirmed as it does left of column 0.
void solveShiftedRangeInto(const StereoView& left, const StereoView& right, const DisparityOptions& options,
                           DisparityWorkspace& kept, DisparityPair& pair) {
  const int w = left.grey.width, h = left.grey.height, shift = -options.costs.minDisparity;
  const int wide = w + shift;
  DisparityOptions fromZero = options;
  fromZero.costs.minDisparity = 0;
  DisparityPair widePair;
  solveViewsInto(widenedView(left, shift, 0), widenedView(right, 0, shift), fromZero, kept, widePair);
  pair.width = w;
  pair.height = h;
  const std::size_t pixels = static_cast<std::size_t>(w) * h;
  pair.left.resize(pixels);
  pair.right.resize(pixels);
  const bool around = !widePair.leftAround.empty();
  pair.leftAround.resize(around ? pixels * 3 : 0);
  for (int y = 0; y < h; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * w, wideRow = static_cast<std::size_t>(y) * wide;
    for (int x = 0; x < w; ++x) {
      // Right pixel x at wide disparity r matches wide left pixel x + r,
      // which is left pixel x + r - shift.
      pair.left[row + x] = widePair.left[wideRow + x + shift] - shift;
      pair.right[row + x] = widePair.right[wideRow + x] - shift;
    }
    if (around)
      std::copy(widePair.leftAround.begin() + static_cast<std::ptrdiff_t>((wideRow + shift) * 3),
                widePair.leftAround.begin() + static_cast<std::ptrdiff_t>((wideRow + shift + w) * 3),
                pair.leftAround.begin() + static_cast<std::ptrdiff_t>(row * 3));
  }
}

// solveDisparityViews into pair, whose buffers are reused.
void solveViewsInto(const StereoView& left, const StereoView& right, const DisparityOptions& options,
                    DisparityWorkspace& kept, DisparityPair& pair) {
  if (options.costs.minDisparity < 0) return solveShiftedRangeInto(left, right, options, kept, pair);
  const int w = left.grey.width, h = left.grey.height;
  pair.width = w;
  pair.height = h;
  // A map that is not refined has no values around its winners.
  if (options.subpixel == SubpixelSource::none) pair.leftAround.clear();
  // The stages around the solver take the options' threads too.
  ScopedWorkerCount threads(options.threads);
  if (options.solver == SolverBackend::compact) {
    // What the workspace holds is reused or given back before more is taken.
    const auto needed = disparityMemoryBytes(w, h, options.costs.labelCount, options.bounds);
    if (!needed || !fitsBesideHeld(*needed, disparityWorkspaceBytes(kept))) throw std::bad_alloc();
    // The check and fill do the occlusion prior's work, on the solved maps.
    StereoCostOptions costs = options.costs;
    costs.occlusionPrior = false;
    remakeStereoMatcher(kept.matcher, left, right, costs);
    solveViewCompact(kept.matcher, options, kept, options.firstViewSweeps,
                     options.subpixel == SubpixelSource::none ? nullptr : &pair.leftAround, false, pair.left);
    StereoMatcher mirror = mirroredMatcher(std::move(kept.matcher));
    solveViewCompact(mirror, options, kept, options.secondViewSweeps, nullptr, true, kept.secondView);
    kept.matcher = std::move(mirror);  // its buffers serve the next pair
    if (!movesByGradient(options)) {
      mirroredRowsInto(kept.secondView, w, h, pair.right);
      return;
    }
    // Each row mirrored, then the left view's moves confirmed in it: one
    // loop over the rows.
    pair.right.resize(kept.secondView.size());
    parallelFor(h, taskGrain(h, static_cast<std::int64_t>(w) * 12, 1 << 14), [&](std::int64_t begin, std::int64_t end) {
      for (auto y = static_cast<std::size_t>(begin); y < static_cast<std::size_t>(end); ++y) {
        int* row = pair.right.data() + y * w;
        std::copy(kept.secondView.begin() + y * w, kept.secondView.begin() + (y + 1) * w, row);
        reverseRow(row, w, 1);
        confirmMovesRow(kept.moves.moves.data() + y * w, pair.left.data() + y * w, w, row);
      }
    });
    return;
  }
  pair.left = solveView(left, right, options, options.subpixel == SubpixelSource::none ? nullptr : &pair.leftAround);
  // Mirrored, the right image is a left image whose matches lie to the
  // left, so the same matcher serves.
  pair.right = mirroredRows(solveView(mirrored(right), mirrored(left), options, nullptr), w, h);
}

std::uint64_t capacityBytes(const auto& values) {
  return static_cast<std::uint64_t>(values.capacity()) * sizeof(values[0]);
}

}  // namespace

int disparitySolvedWidth(int width, const StereoCostOptions& costs) {
  return costs.minDisparity < 0 ? width - costs.minDisparity : width;
}

std::string disparityRangeProblem(const StereoCostOptions& costs, int width) {
  const long long lowest = costs.minDisparity, highest = lowest + costs.labelCount - 1;
  // Left pixel x matches right pixel x - d: d >= width or d <= -width
  // leaves every match outside the right image.
  if (lowest < width && highest > -width) return std::string();
  return "disparities " + std::to_string(lowest) + " to " + std::to_string(highest) +
         " do not fit an image " + std::to_string(width) + " pixels wide: every match would lie outside it (the "
         "range must reach into -" + std::to_string(width - 1) + " to " + std::to_string(width - 1) + ")";
}

std::optional<std::uint64_t> disparityMemoryBytes(int width, int height, int labels, bool bounds) {
  const auto solver = compactWorkspaceBytes(width, height, labels, bounds);
  if (!solver) return std::nullopt;
  // Besides the solver: both views' images (mirrored copies too), census
  // signatures, gradients, boundary strengths, the two maps, the values
  // around the winners, the gradient move's values and the check's and
  // fill's images.
  const std::uint64_t perPixel = 168;
  return *solver + static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * perPixel;
}

StereoSmoothness stereoSmoothness(const StereoCostOptions& costs) {
  return scaledToCost(stereoCost(costs.kind).stereo, costs);
}

StereoSmoothness disparitySmoothness(const StereoCostOptions& costs) {
  return scaledToCost(stereoCost(costs.kind).disparity, costs);
}

std::uint64_t disparityWorkspaceBytes(const DisparityWorkspace& workspace) {
  const StereoMatcher& m = workspace.matcher;
  std::uint64_t bytes = solverHeldBytes(workspace.solver);
  for (const StereoView* view : {&m.left, &m.right})
    bytes += capacityBytes(view->colour.pixels) + capacityBytes(view->grey.pixels);
  bytes += capacityBytes(m.leftCensus) + capacityBytes(m.rightCensus) + capacityBytes(m.costOfCode) +
           capacityBytes(m.background);
  bytes += capacityBytes(workspace.costs.leftGradient) + capacityBytes(workspace.costs.rightGradient);
  bytes += capacityBytes(workspace.bounds) + capacityBytes(workspace.secondView) + capacityBytes(workspace.moves.own) +
           capacityBytes(workspace.moves.wants) + capacityBytes(workspace.moves.moves);
  const DisparityPair& pair = workspace.pair;
  bytes += capacityBytes(pair.left) + capacityBytes(pair.right) + capacityBytes(pair.leftAround);
  bytes += capacityBytes(workspace.fitted) + capacityBytes(workspace.refined) + capacityBytes(workspace.unfiltered);
  return bytes + capacityBytes(workspace.filled.disparity) + capacityBytes(workspace.filled.filled);
}

DisparityPair solveDisparityViews(const StereoView& left, const StereoView& right, const DisparityOptions& options) {
  const ScopedPoolCall call;
  DisparityWorkspace workspace;
  solveViewsInto(left, right, options, workspace, workspace.pair);
  return std::move(workspace.pair);
}

namespace {

// The fill of checkedInWorkspace, with map.consistent given.
void filledInWorkspace(const DisparityPair& pair, const DisparityOptions& options, DisparityWorkspace& workspace,
                       DisparityMap& map);

// checkedDisparity into map, with the workspace's buffers and map's own.
void checkedInWorkspace(const DisparityPair& pair, const DisparityOptions& options, DisparityWorkspace& workspace,
                        DisparityMap& map) {
  // On the options' threads: on the process's count (one per core) this
  // woke helpers the solve had left asleep.
  ScopedWorkerCount threads(options.threads);
  map.width = pair.width;
  map.height = pair.height;
  consistentPixels(pair, options.tolerance, map.consistent);
  filledInWorkspace(pair, options, workspace, map);
}

void filledInWorkspace(const DisparityPair& pair, const DisparityOptions& options, DisparityWorkspace& workspace,
                       DisparityMap& map) {
  const int lowest = options.costs.minDisparity;
  const int highest = lowest + options.costs.labelCount - 1;
  if (pair.leftAround.empty()) {
    map.disparity =
        fillInconsistent(pair.left, map.consistent, pair.width, pair.height, options.medianWindow, lowest, highest)
            .disparity;
    map.refined.assign(map.disparity.begin(), map.disparity.end());
    return;
  }
  refineDisparities(pair.left, map.consistent, pair.leftAround, pair.width, pair.height, options.refinement,
                    workspace.fitted, workspace.refined);
  fillInconsistent(workspace.refined, map.consistent, pair.width, pair.height, options.medianWindow, lowest, highest,
                   workspace.filled, workspace.unfiltered);
  // The caller's; the map's last buffer serves the next fill.
  std::swap(map.refined, workspace.filled.disparity);
  // The whole map follows the refined one: its fill continues the border
  // without the whole map's rounding, and takes its neighbours' refined
  // values (on the synthetic border scene 3.9 % bad pixels instead of 12.9).
  // So the whole map's own fill is not needed here. A filled value near
  // its whole disparity becomes it (see SubpixelOptions::keepFilled), and
  // so does a value that leans towards another surface along its row (see
  // SubpixelOptions::edgeReach): the whole map is the refined one rounded
  // either way.
  map.disparity.resize(map.refined.size());
  const int w = pair.width;
  const float keepFilled = options.refinement.keepFilled;
  const std::uint8_t* filled = workspace.filled.filled.data();
  parallelFor(pair.height, taskGrain(pair.height, static_cast<std::int64_t>(w) * 12, 1 << 15),
              [&](std::int64_t begin, std::int64_t end) {
    for (auto y = static_cast<std::size_t>(begin); y < static_cast<std::size_t>(end); ++y) {
      for (std::size_t i = y * w; i < (y + 1) * w; ++i) {
        const auto whole = static_cast<int>(std::lround(map.refined[i]));
        map.disparity[i] = whole;
        if (filled[i] && std::fabs(map.refined[i] - static_cast<float>(whole)) < keepFilled)
          map.refined[i] = static_cast<float>(whole);
      }
      keepWholeBesideOtherSurfaces(map.disparity.data() + y * w, map.consistent.data() + y * w, w,
                                   options.refinement, map.refined.data() + y * w);
    }
  });
}

}  // namespace

DisparityMap checkedDisparity(const DisparityPair& pair, const DisparityOptions& options) {
  const ScopedPoolCall call;
  DisparityWorkspace workspace;
  DisparityMap map;
  checkedInWorkspace(pair, options, workspace, map);
  return map;
}

DisparityMap disparityMap(const StereoView& left, const StereoView& right, const DisparityOptions& options) {
  if (solvesNarrowed(options, left.grey.width, left.grey.height)) {
    DisparityWorkspace workspace;
    return narrowedDisparityMap(left, right, options, workspace);
  }
  // The solve's memory is given back before the check, whose buffers then
  // reuse it (kept to the end, Teddy's call faulted in 70 % more fresh
  // pages).
  const ScopedPoolCall call;  // one call: the helpers spin from the solve into the check
  const DisparityPair pair = solveDisparityViews(left, right, options);
  return checkedDisparity(pair, options);
}

DisparityMap disparityMap(const StereoView& left, const StereoView& right, const DisparityOptions& options,
                          DisparityWorkspace& workspace) {
  DisparityMap map;
  disparityMap(left, right, options, workspace, map);
  return map;
}

void disparityMap(const StereoView& left, const StereoView& right, const DisparityOptions& options,
                  DisparityWorkspace& workspace, DisparityMap& map) {
  const ScopedPoolCall call;
  if (solvesNarrowed(options, left.grey.width, left.grey.height)) {
    map = narrowedDisparityMap(left, right, options, workspace);
    return;
  }
  solveViewsInto(left, right, options, workspace, workspace.pair);
  checkedInWorkspace(workspace.pair, options, workspace, map);
}


// ---------------------------------------------------------------------------
// The narrowed solve.

bool solvesNarrowed(const DisparityOptions& options, int width, int height) {
  switch (options.rangeSolve) {
    case RangeSolve::full: return false;
    case RangeSolve::narrowed: return true;
    case RangeSolve::automatic: break;
  }
  if (options.costs.labelCount > kMaxLabels) return true;
  const auto full = disparityMemoryBytes(disparitySolvedWidth(width, options.costs), height,
                                         options.costs.labelCount, options.bounds);
  return !full || *full > kFullSolveBudget;
}

namespace {

int floorDivide(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The factor the pair shrinks by for the coarse solve: the range then takes
// at most kCoarseLabels labels, and the coarse solve's pixels times labels
// stay within kCoarseWork; at least 2, so that it is coarser. (4000 x 3000
// at 256 labels halved spent as long on the coarse solve as on all the
// tiles; quartered, its bad pixels stayed at 0.03 %.)
constexpr std::int64_t kCoarseWork = std::int64_t{1} << 26;
int coarseFactor(int width, int height, int labels) {
  int factor = std::max(2, (labels + kCoarseLabels - 1) / kCoarseLabels);
  const auto work = [&](int f) {
    return static_cast<std::int64_t>((width + f - 1) / f) * ((height + f - 1) / f) * ((labels + f - 1) / f);
  };
  while (work(factor) > kCoarseWork) ++factor;
  return factor;
}

// The view averaged over factor x factor blocks (the blocks at the right
// and bottom edges over the pixels they have).
StereoView shrunkView(const StereoView& view, int factor) {
  const int w = view.grey.width, h = view.grey.height;
  const int cw = (w + factor - 1) / factor, ch = (h + factor - 1) / factor;
  const auto shrink = [&](const std::vector<std::uint8_t>& pixels, int channels, std::vector<std::uint8_t>& out) {
    out.assign(static_cast<std::size_t>(cw) * ch * channels, 0);
    parallelFor(ch, 1, [&](std::int64_t begin, std::int64_t end) {
      std::vector<std::uint32_t> sums(static_cast<std::size_t>(channels));
      for (auto cy = static_cast<int>(begin); cy < end; ++cy) {
        for (int cx = 0; cx < cw; ++cx) {
          std::fill(sums.begin(), sums.end(), 0u);
          std::uint32_t count = 0;
          for (int y = cy * factor; y < std::min(h, (cy + 1) * factor); ++y)
            for (int x = cx * factor; x < std::min(w, (cx + 1) * factor); ++x, ++count)
              for (int c = 0; c < channels; ++c)
                sums[c] += pixels[(static_cast<std::size_t>(y) * w + x) * channels + c];
          for (int c = 0; c < channels; ++c)
            out[(static_cast<std::size_t>(cy) * cw + cx) * channels + c] =
                static_cast<std::uint8_t>((sums[c] + count / 2) / count);
        }
      }
    });
  };
  StereoView out;
  out.grey.width = out.colour.width = cw;
  out.grey.height = out.colour.height = ch;
  out.colour.channels = view.colour.channels;
  shrink(view.grey.pixels, 1, out.grey.pixels);
  shrink(view.colour.pixels, view.colour.channels, out.colour.pixels);
  return out;
}

// Columns [x0, x0 + width) and rows [y0, y0 + height) of the view, columns
// beyond its edges repeating the edge's pixels.
void cropInto(const StereoView& view, int x0, int width, int y0, int height, StereoView& out) {
  const int w = view.grey.width, channels = view.colour.channels;
  out.grey.width = out.colour.width = width;
  out.grey.height = out.colour.height = height;
  out.colour.channels = channels;
  out.grey.pixels.resize(static_cast<std::size_t>(width) * height);
  out.colour.pixels.resize(static_cast<std::size_t>(width) * height * channels);
  // Row by row: the columns inside the image in one copy, the edge pixel
  // repeated on either side.
  const int inside0 = std::clamp(-x0, 0, width), inside1 = std::clamp(w - x0, inside0, width);
  const auto cropRow = [&](const std::uint8_t* from, std::uint8_t* to, int pixelBytes) {
    for (int x = 0; x < inside0; ++x) std::copy(from, from + pixelBytes, to + static_cast<std::ptrdiff_t>(x) * pixelBytes);
    std::copy(from + static_cast<std::ptrdiff_t>(x0 + inside0) * pixelBytes,
              from + static_cast<std::ptrdiff_t>(x0 + inside1) * pixelBytes,
              to + static_cast<std::ptrdiff_t>(inside0) * pixelBytes);
    const std::uint8_t* last = from + static_cast<std::ptrdiff_t>(w - 1) * pixelBytes;
    for (int x = inside1; x < width; ++x) std::copy(last, last + pixelBytes, to + static_cast<std::ptrdiff_t>(x) * pixelBytes);
  };
  for (int y = 0; y < height; ++y) {
    const std::size_t row = static_cast<std::size_t>(y0 + y) * w;
    cropRow(view.grey.pixels.data() + row, out.grey.pixels.data() + static_cast<std::size_t>(y) * width, 1);
    cropRow(view.colour.pixels.data() + row * channels,
            out.colour.pixels.data() + static_cast<std::size_t>(y) * width * channels, channels);
  }
}

// The margin of rows and columns each tile is solved with beyond its own
// pixels, so that its messages come from beyond its edges as on the whole
// grid. (With tiles of 320 and crops on the blocks of the coarsest level, a
// margin of 32 left KITTI 000171 0.43 points worse than the full solve, 64
// 0.18.)
constexpr int kNarrowMargin = 64;

// The crops' edges and the tiles' inner edges lie on multiples of the
// solver's coarsest block, so that a tile's coarse levels group the pixels
// into the same blocks as the whole grid's do: a weakly textured patch then
// settles on what the full solve finds there. (Crops anywhere cost the
// synthetic gain scene half a point against the full solve, and let KITTI
// 000047 settle 0.29 points worse; on the blocks 0.07 and none.)
constexpr int kTileAlign = 1 << (kGridLevels - 1);
int alignedDown(int x) { return x / kTileAlign * kTileAlign; }
int alignedUp(int x) { return (x + kTileAlign - 1) / kTileAlign * kTileAlign; }

// The fewest labels a band takes (or the whole range): the coarse map loses
// what is thinner than its step, and bands of only the labels it reached
// missed the bars of the synthetic thin scene (4.0 % bad pixels against
// 2.8 % solved whole; 3.0 % with bands of at least 64).
constexpr int kMinBandLabels = 64;

// The bands [lowest, lowest + labels) a tile is solved with: the labels
// its coarse disparities reach (each widened by the coarse step, and by
// four steps where the coarse views disagree), in as few bands of at most
// kMaxLabels labels as hold them; most tiles need one. A tile that sees a
// near object before a far wall beyond one band's reach is solved once
// per band, and each pixel takes the band that holds its own coarse
// disparity.
struct LabelBand {
  int lowest = 0;
  int labels = 0;
};

std::vector<LabelBand> bandsOf(const DisparityMap& coarse, int factor, int cx0, int cx1, int cy0, int cy1,
                               int lowest, int labels) {
  // Whether a widened coarse disparity reaches each label, as differences.
  std::vector<int> reach(static_cast<std::size_t>(labels) + 1, 0);
  for (int cy = std::max(cy0, 0); cy < std::min(cy1, coarse.height); ++cy) {
    for (int cx = std::max(cx0, 0); cx < std::min(cx1, coarse.width); ++cx) {
      const std::size_t i = static_cast<std::size_t>(cy) * coarse.width + cx;
      const int widen = factor * (coarse.consistent[i] ? 1 : 4) + 1;
      const int d = coarse.disparity[i] * factor;
      ++reach[std::clamp(d - widen - lowest, 0, labels - 1)];
      --reach[std::clamp(d + widen - lowest, 0, labels - 1) + 1];
    }
  }
  std::vector<LabelBand> bands;
  int running = 0;
  for (int l = 0; l < labels; ++l) {
    running += reach[l];
    if (running <= 0) continue;
    if (!bands.empty() && l < bands.back().lowest + kMaxLabels) {
      bands.back().labels = l - bands.back().lowest + 1;
    } else {
      bands.push_back({l, 1});
    }
  }
  // A band narrower than kMinBandLabels grows to it about its middle.
  const int least = std::min(kMinBandLabels, labels);
  for (LabelBand& band : bands) {
    if (band.labels < least) {
      band.lowest = std::clamp(band.lowest - (least - band.labels) / 2, 0, labels - least);
      band.labels = least;
    }
    band.lowest += lowest;
  }
  if (bands.empty()) bands.push_back({lowest, std::min(labels, kMaxLabels)});
  return bands;
}

// The sum of absolute grey differences over the 5 x 5 window around left
// pixel (x, y) and its match at disparity d (the edges repeated).
std::uint32_t greyWindowCost(const GreyImage& left, const GreyImage& right, int x, int y, int d) {
  const int w = left.width, h = left.height;
  std::uint32_t sum = 0;
  for (int dy = -2; dy <= 2; ++dy) {
    const int row = std::clamp(y + dy, 0, h - 1);
    for (int dx = -2; dx <= 2; ++dx) {
      const int a = left.at(std::clamp(x + dx, 0, w - 1), row);
      const int b = right.at(std::clamp(x + dx - d, 0, w - 1), row);
      sum += static_cast<std::uint32_t>(std::abs(a - b));
    }
  }
  return sum;
}

// The band of bands that holds disparity d, else the nearest.
std::size_t bandHolding(const std::vector<LabelBand>& bands, int d) {
  std::size_t best = 0;
  int bestDistance = INT_MAX;
  for (std::size_t b = 0; b < bands.size(); ++b) {
    const int distance = d < bands[b].lowest ? bands[b].lowest - d
                         : d >= bands[b].lowest + bands[b].labels ? d - (bands[b].lowest + bands[b].labels - 1)
                                                                  : 0;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = b;
    }
  }
  return best;
}

}  // namespace

namespace {

// The tiles' edges along one side of n pixels: as few tiles of at most
// kNarrowTile as cover it, of sizes equal to a pixel. (Tiles every
// kNarrowTile from 0 with the rest in the last cost the synthetic slanted
// scene at 640 x 480 two points beside an occluded band.)
std::vector<int> tileEdges(int n, int origin) {
  const int count = (n + kNarrowTile - 1) / kNarrowTile;
  std::vector<int> edges(static_cast<std::size_t>(count) + 1);
  for (int i = 0; i < count; ++i)
    edges[static_cast<std::size_t>(i)] =
        i == 0 ? 0 : alignedDown(static_cast<int>(static_cast<std::int64_t>(n) * i / count) + origin) - origin;
  edges[static_cast<std::size_t>(count)] = n;
  return edges;
}

// The columns (and rows) of a tile's crop with its margin, on the coarsest
// blocks of the grid the full solve solves: none beyond the edges of that
// grid (columns of repeated edge pixels beside Venus's left edge cost it
// 0.2 points). That grid starts origin columns left of the image: a range
// below 0 is solved on the pair widened by as many columns
// (solveShiftedRangeInto).
int cropStart(int x0, int before, int origin) {
  return alignedDown(std::max(0, x0 + origin - kNarrowMargin - before)) - origin;
}
int cropEnd(int x1, int w, int origin) { return std::min(w, alignedUp(x1 + origin + kNarrowMargin) - origin); }
int solvedOrigin(const DisparityOptions& options) { return std::max(0, -options.costs.minDisparity); }

// How many tiles the estimate counts as solved at once: one per thread, as
// far as the largest tiles' workspaces fit in the lanes' budget together
// (at least one).
int tileLanes(int threads, std::uint64_t budget, std::uint64_t tileBytes, std::size_t tiles) {
  const std::uint64_t fit = std::max<std::uint64_t>(1, budget / std::max<std::uint64_t>(tileBytes, 1));
  return static_cast<int>(std::max<std::uint64_t>(
      1, std::min<std::uint64_t>({static_cast<std::uint64_t>(threads), fit, static_cast<std::uint64_t>(tiles)})));
}

}  // namespace

std::uint64_t tileLanesBudget(int width, int height) {
  const std::uint64_t pairBytes =
      static_cast<std::uint64_t>(std::max(width, 0)) * static_cast<std::uint64_t>(std::max(height, 0)) * 384;
  return std::clamp(pairBytes, kFullSolveBudget, 2 * kFullSolveBudget);
}

std::optional<std::uint64_t> narrowedDisparityMemoryBytes(int width, int height, int labels, bool bounds,
                                                          int threads) {
  const int factor = coarseFactor(width, height, labels);
  const int coarseLabels = labels / factor + 2;
  const auto coarse = disparityMemoryBytes((width + factor - 1) / factor + coarseLabels,
                                           (height + factor - 1) / factor, coarseLabels, bounds);
  const int band = std::min(labels, kMaxLabels);
  // A tile's edges and its crop's lie on the coarsest blocks: up to a
  // block more on either side and on the tile itself.
  const int slack = 3 * kTileAlign;
  const auto tile = disparityMemoryBytes(std::min(width, kNarrowTile) + 2 * kNarrowMargin + band + slack,
                                         std::min(height, kNarrowTile) + 2 * kNarrowMargin + slack, band, bounds);
  if (!coarse || !tile) return std::nullopt;
  const auto tiles = static_cast<std::size_t>((width + kNarrowTile - 1) / kNarrowTile) *
                     static_cast<std::size_t>((height + kNarrowTile - 1) / kNarrowTile);
  const ScopedWorkerCount count(threads);
  const std::uint64_t lanes = static_cast<std::uint64_t>(tileLanes(workerCount(), tileLanesBudget(width, height), *tile, tiles));
  // The whole pair's left map, its values around the winners, the mask,
  // and the fill's buffers.
  const std::uint64_t perPixel = 64;
  return std::max(*coarse, *tile * lanes) +
         static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * perPixel;
}

namespace {

struct NarrowTile {
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  std::vector<LabelBand> bands;
  std::uint64_t bytes = 0;  // the most one of its bands takes (disparityMemoryBytes)
};

// What one lane of tiles keeps from tile to tile.
struct TileLane {
  DisparityWorkspace workspace;
  StereoView left, right;
  DisparityPair pair;
  std::vector<std::uint32_t> windowCostOf;
  std::uint64_t held = 0;  // the most a tile of this lane took (disparityMemoryBytes)
};

// The memory the lanes' workspaces may hold together (tileLanesBudget),
// shared out as their tiles need it: a lane whose next tile needs more
// than it holds gives its workspace back before it waits, so no lane
// waits on memory that a waiting lane holds; a tile larger than the
// whole budget is solved alone.
struct TileMemory {
  std::mutex mutex;
  std::condition_variable freed;
  std::int64_t left = 0;
  int holding = 0;  // lanes that hold a workspace
};

void releaseLane(TileMemory& memory, TileLane& lane) {
  if (lane.held == 0) return;
  lane.workspace = DisparityWorkspace{};
  lane.pair = DisparityPair{};
  const std::lock_guard lock(memory.mutex);
  memory.left += static_cast<std::int64_t>(lane.held);
  --memory.holding;
  lane.held = 0;
  memory.freed.notify_all();
}

void reserveLane(TileMemory& memory, TileLane& lane, std::uint64_t bytes) {
  if (bytes <= lane.held) return;
  {
    std::unique_lock lock(memory.mutex);
    const auto more = static_cast<std::int64_t>(bytes - lane.held);
    if (memory.left >= more) {
      memory.left -= more;
      if (lane.held == 0) ++memory.holding;
      lane.held = bytes;
      return;
    }
  }
  releaseLane(memory, lane);
  std::unique_lock lock(memory.mutex);
  memory.freed.wait(lock, [&] { return memory.left >= static_cast<std::int64_t>(bytes) || memory.holding == 0; });
  memory.left -= static_cast<std::int64_t>(bytes);
  ++memory.holding;
  lane.held = bytes;
}

// One tile solved with each of its bands, its pixels written into whole
// (left and leftAround) and map.consistent; the tiles' pixels are
// disjoint, so tiles are solved in any order on any threads.
void solveNarrowTile(const StereoView& left, const StereoView& right, const DisparityOptions& options,
                     const DisparityMap& coarse, int factor, const NarrowTile& t, TileLane& lane,
                     DisparityPair& whole, DisparityMap& map) {
  const int w = left.grey.width, h = left.grey.height;
  const int x0 = t.x0, x1 = t.x1, y0 = t.y0, y1 = t.y1;
  const int top = cropStart(y0, 0, 0), bottom = cropEnd(y1, h, 0);
  const int origin = solvedOrigin(options);
  const std::vector<LabelBand>& bands = t.bands;
  const int tileWidth = x1 - x0;
  const bool around = options.subpixel != SubpixelSource::none;
  lane.windowCostOf.assign(bands.size() > 1 ? static_cast<std::size_t>(tileWidth) * (y1 - y0) : 0, 0);
  // The band of the coarse disparities around pixel (x, y) where they
  // all take the same, -1 where they straddle an edge between bands.
  const auto coarseBand = [&](int x, int y) {
    const int cx = std::min(x / factor, coarse.width - 1), cy = std::min(y / factor, coarse.height - 1);
    int found = -1;
    for (int ny = std::max(cy - 1, 0); ny <= std::min(cy + 1, coarse.height - 1); ++ny)
      for (int nx = std::max(cx - 1, 0); nx <= std::min(cx + 1, coarse.width - 1); ++nx) {
        const int band = static_cast<int>(
            bandHolding(bands, coarse.disparity[static_cast<std::size_t>(ny) * coarse.width + nx] * factor));
        if (found >= 0 && band != found) return -1;
        found = band;
      }
    return found;
  };
  for (std::size_t b = 0; b < bands.size(); ++b) {
    const LabelBand& band = bands[b];
    // The left crop starts band.labels columns before the margin, so
    // that the tile's own pixels and its margin have every match of
    // the band inside the right crop, which is moved by the band's
    // lowest disparity: crop pixel x at disparity l is then left pixel
    // start + x at disparity band.lowest + l.
    const int start = cropStart(x0, band.labels, origin);
    const int width = cropEnd(x1, w, origin) - start;
    cropInto(left, start, width, top, bottom - top, lane.left);
    cropInto(right, start - band.lowest, width, top, bottom - top, lane.right);
    DisparityOptions tileOptions = options;
    tileOptions.rangeSolve = RangeSolve::full;
    tileOptions.costs.minDisparity = 0;
    tileOptions.costs.labelCount = band.labels;
    const DisparityPair& tile = lane.pair;
    solveViewsInto(lane.left, lane.right, tileOptions, lane.workspace, lane.pair);
    for (int y = y0; y < y1; ++y) {
      const std::size_t tileRow = static_cast<std::size_t>(y - top) * width;
      for (int x = x0; x < x1; ++x) {
        const int cx = x - start;
        const int l = tile.left[tileRow + cx];
        const std::size_t i = static_cast<std::size_t>(y) * w + x;
        // Confirmed where the tile's right view agrees and the match
        // lies inside the right image itself.
        const int match = cx - l, inImage = x - (band.lowest + l);
        const bool confirmed = match >= 0 && inImage >= 0 && inImage < w &&
                               std::abs(tile.right[tileRow + match] - l) <= options.tolerance;
        // Of several bands: the band of the coarse disparities around
        // the pixel; where they straddle an edge between bands, the
        // disparity whose window of grey values matches best (a band
        // without the truth often has both views agree on a wrong
        // disparity, so the check cannot tell).
        if (bands.size() > 1) {
          const int own = coarseBand(x, y);
          std::uint32_t& best = lane.windowCostOf[static_cast<std::size_t>(y - y0) * tileWidth + (x - x0)];
          if (own >= 0) {
            if (own != static_cast<int>(b)) continue;
          } else {
            const std::uint32_t cost = greyWindowCost(left.grey, right.grey, x, y, band.lowest + l);
            if (b > 0 && cost >= best) continue;
            best = cost;
          }
        }
        whole.left[i] = band.lowest + l;
        map.consistent[i] = confirmed;
        if (around)
          for (int k = 0; k < 3; ++k) whole.leftAround[i * 3 + k] = tile.leftAround[(tileRow + cx) * 3 + k];
      }
    }
  }
}

}  // namespace

DisparityMap narrowedDisparityMap(const StereoView& left, const StereoView& right, const DisparityOptions& options,
                                  DisparityWorkspace& workspace) {
  const int w = left.grey.width, h = left.grey.height;
  const int lowest = options.costs.minDisparity, labels = options.costs.labelCount;
  ScopedWorkerCount threads(options.threads);
  const int workers = workerCount();
  if (const auto needed = narrowedDisparityMemoryBytes(w, h, labels, options.bounds, workers);
      !needed || !fitsBesideHeld(*needed, disparityWorkspaceBytes(workspace)))
    throw std::bad_alloc();

  // The coarse map of the whole range, on whole disparities.
  const int factor = coarseFactor(w, h, labels);
  DisparityOptions coarseOptions = options;
  coarseOptions.rangeSolve = RangeSolve::full;
  coarseOptions.subpixel = SubpixelSource::none;
  coarseOptions.costs.minDisparity = floorDivide(lowest, factor);
  coarseOptions.costs.labelCount = floorDivide(lowest + labels - 1, factor) + 1 - coarseOptions.costs.minDisparity;
  DisparityMap coarse;
  disparityMap(shrunkView(left, factor), shrunkView(right, factor), coarseOptions, workspace, coarse);

  // The tiles and their bands, and the memory each takes.
  const int origin = solvedOrigin(options);
  const std::vector<int> columns = tileEdges(w, origin), rows = tileEdges(h, 0);
  std::vector<NarrowTile> tiles;
  for (std::size_t r = 0; r + 1 < rows.size(); ++r) {
    for (std::size_t c = 0; c + 1 < columns.size(); ++c) {
      NarrowTile t{columns[c], columns[c + 1], rows[r], rows[r + 1], {}, 0};
      t.bands = bandsOf(coarse, factor, floorDivide(t.x0 - kNarrowMargin, factor),
                        (t.x1 + kNarrowMargin + factor - 1) / factor, floorDivide(t.y0 - kNarrowMargin, factor),
                        (t.y1 + kNarrowMargin + factor - 1) / factor, lowest, labels);
      const int cropHeight = cropEnd(t.y1, h, 0) - cropStart(t.y0, 0, 0);
      for (const LabelBand& band : t.bands) {
        const auto bytes = disparityMemoryBytes(cropEnd(t.x1, w, origin) - cropStart(t.x0, band.labels, origin), cropHeight, band.labels,
                                                options.bounds);
        if (!bytes) throw std::bad_alloc();
        t.bytes = std::max(t.bytes, *bytes);
      }
      tiles.push_back(std::move(t));
    }
  }
  // The coarse solve's buffers are given back: the tiles' lanes take their own.
  workspace = DisparityWorkspace{};

  // Each tile on the full grid with its band, checked against its own
  // right view: a lane per thread takes the tiles in turn, each tile on
  // its lane's thread alone. Tiles write disjoint pixels and each is
  // solved whole on one thread, so the bits do not depend on the threads.
  DisparityPair whole;
  whole.width = w;
  whole.height = h;
  whole.left.assign(static_cast<std::size_t>(w) * h, lowest);
  whole.right.clear();
  const bool around = options.subpixel != SubpixelSource::none;
  whole.leftAround.assign(around ? static_cast<std::size_t>(w) * h * 3 : 0, 0.0f);
  DisparityMap map;
  map.width = w;
  map.height = h;
  map.consistent.assign(static_cast<std::size_t>(w) * h, 0);
  const int laneCount = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(workers), tiles.size()));
  std::vector<TileLane> lanes(static_cast<std::size_t>(laneCount));
  TileMemory memory;
  memory.left = static_cast<std::int64_t>(tileLanesBudget(w, h));
  std::atomic<std::size_t> next{0};
  parallelFor(laneCount, 1, [&](std::int64_t begin, std::int64_t end) {
    for (auto k = static_cast<std::size_t>(begin); k < static_cast<std::size_t>(end); ++k) {
      TileLane& lane = lanes[k];
      try {
        for (std::size_t t; (t = next.fetch_add(1)) < tiles.size();) {
          reserveLane(memory, lane, tiles[t].bytes);
          solveNarrowTile(left, right, options, coarse, factor, tiles[t], lane, whole, map);
        }
      } catch (...) {
        // Out of memory, say: the other lanes take no more tiles, and none
        // waits on this lane's memory.
        next = tiles.size();
        releaseLane(memory, lane);
        throw;
      }
      releaseLane(memory, lane);
    }
  });
  lanes.clear();  // the lanes' memory is given back before the fill
  filledInWorkspace(whole, options, workspace, map);
  return map;
}

}  // namespace quillmar

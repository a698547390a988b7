#include "stereo/disparity.h"

#include <algorithm>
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

// solveDisparityViews into pair, whose buffers are reused.
void solveViewsInto(const StereoView& left, const StereoView& right, const DisparityOptions& options,
                    DisparityWorkspace& kept, DisparityPair& pair) {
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

// checkedDisparity into map, with the workspace's buffers and map's own.
void checkedInWorkspace(const DisparityPair& pair, const DisparityOptions& options, DisparityWorkspace& workspace,
                        DisparityMap& map) {
  // On the options' threads: on the process's count (one per core) this
  // woke helpers the solve had left asleep.
  ScopedWorkerCount threads(options.threads);
  map.width = pair.width;
  map.height = pair.height;
  consistentPixels(pair, options.tolerance, map.consistent);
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
  // its whole disparity becomes it (see SubpixelOptions::keepFilled).
  map.disparity.resize(map.refined.size());
  const auto count = static_cast<std::int64_t>(map.refined.size());
  const float keepFilled = options.refinement.keepFilled;
  const std::uint8_t* filled = workspace.filled.filled.data();
  parallelFor(count, taskGrain(count, 8, 1 << 15), [&](std::int64_t begin, std::int64_t end) {
    for (auto i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i) {
      const auto whole = static_cast<int>(std::lround(map.refined[i]));
      map.disparity[i] = whole;
      if (filled[i] && std::fabs(map.refined[i] - static_cast<float>(whole)) < keepFilled)
        map.refined[i] = static_cast<float>(whole);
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
  solveViewsInto(left, right, options, workspace, workspace.pair);
  checkedInWorkspace(workspace.pair, options, workspace, map);
}

}  // namespace quillmar

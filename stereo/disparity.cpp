#include "stereo/disparity.h"

#include <algorithm>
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
  if (solvesNarrowed(options)) {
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
  if (solvesNarrowed(options)) {
    map = narrowedDisparityMap(left, right, options, workspace);
    return;
  }
  solveViewsInto(left, right, options, workspace, workspace.pair);
  checkedInWorkspace(workspace.pair, options, workspace, map);
}


// ---------------------------------------------------------------------------
// The narrowed solve.

bool solvesNarrowed(const DisparityOptions& options) {
  switch (options.rangeSolve) {
    case RangeSolve::full: return false;
    case RangeSolve::narrowed: return true;
    case RangeSolve::automatic: break;
  }
  return options.costs.labelCount > kMaxLabels;
}

namespace {

int floorDivide(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The factor the pair shrinks by for the coarse solve: the range then takes
// at most kCoarseLabels labels; at least 2, so that it is coarser.
int coarseFactor(int labels) { return std::max(2, (labels + kCoarseLabels - 1) / kCoarseLabels); }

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
  for (int y = 0; y < height; ++y) {
    const std::size_t row = static_cast<std::size_t>(y0 + y) * w;
    for (int x = 0; x < width; ++x) {
      const std::size_t from = row + static_cast<std::size_t>(std::clamp(x0 + x, 0, w - 1));
      const std::size_t to = static_cast<std::size_t>(y) * width + x;
      out.grey.pixels[to] = view.grey.pixels[from];
      std::copy(view.colour.pixels.begin() + static_cast<std::ptrdiff_t>(from * channels),
                view.colour.pixels.begin() + static_cast<std::ptrdiff_t>((from + 1) * channels),
                out.colour.pixels.begin() + static_cast<std::ptrdiff_t>(to * channels));
    }
  }
}

// The margin of rows and columns each tile is solved with beyond its own
// pixels, so that its messages come from beyond its edges as on the whole
// grid.
constexpr int kNarrowMargin = 32;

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
  for (LabelBand& band : bands) band.lowest += lowest;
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

std::optional<std::uint64_t> narrowedDisparityMemoryBytes(int width, int height, int labels, bool bounds) {
  const int factor = coarseFactor(labels);
  const int coarseLabels = labels / factor + 2;
  const auto coarse = disparityMemoryBytes((width + factor - 1) / factor + coarseLabels,
                                           (height + factor - 1) / factor, coarseLabels, bounds);
  const int band = std::min(labels, kMaxLabels);
  const auto tile = disparityMemoryBytes(std::min(width, kNarrowTile) + 2 * kNarrowMargin + band,
                                         std::min(height, kNarrowTile) + 2 * kNarrowMargin, band, bounds);
  if (!coarse || !tile) return std::nullopt;
  // The whole pair's left map, its values around the winners, the mask,
  // and the fill's buffers.
  const std::uint64_t perPixel = 64;
  return std::max(*coarse, *tile) + static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * perPixel;
}

DisparityMap narrowedDisparityMap(const StereoView& left, const StereoView& right, const DisparityOptions& options,
                                  DisparityWorkspace& workspace) {
  const int w = left.grey.width, h = left.grey.height;
  const int lowest = options.costs.minDisparity, labels = options.costs.labelCount;
  if (const auto needed = narrowedDisparityMemoryBytes(w, h, labels, options.bounds);
      !needed || !fitsBesideHeld(*needed, disparityWorkspaceBytes(workspace)))
    throw std::bad_alloc();
  ScopedWorkerCount threads(options.threads);

  // The coarse map of the whole range, on whole disparities.
  const int factor = coarseFactor(labels);
  DisparityOptions coarseOptions = options;
  coarseOptions.rangeSolve = RangeSolve::full;
  coarseOptions.subpixel = SubpixelSource::none;
  coarseOptions.costs.minDisparity = floorDivide(lowest, factor);
  coarseOptions.costs.labelCount = floorDivide(lowest + labels - 1, factor) + 1 - coarseOptions.costs.minDisparity;
  DisparityMap coarse;
  disparityMap(shrunkView(left, factor), shrunkView(right, factor), coarseOptions, workspace, coarse);

  // Each tile on the full grid with its band, checked against its own
  // right view.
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
  StereoView tileLeft, tileRight;
  DisparityPair tile;
  for (int y0 = 0; y0 < h; y0 += kNarrowTile) {
    const int y1 = std::min(h, y0 + kNarrowTile);
    const int top = std::max(0, y0 - kNarrowMargin), bottom = std::min(h, y1 + kNarrowMargin);
    for (int x0 = 0; x0 < w; x0 += kNarrowTile) {
      const int x1 = std::min(w, x0 + kNarrowTile);
      const std::vector<LabelBand> bands =
          bandsOf(coarse, factor, floorDivide(x0 - kNarrowMargin, factor), (x1 + kNarrowMargin + factor - 1) / factor,
                  floorDivide(y0 - kNarrowMargin, factor), (y1 + kNarrowMargin + factor - 1) / factor, lowest, labels);
      std::vector<std::uint32_t> windowCostOf(bands.size() > 1 ? static_cast<std::size_t>(kNarrowTile) * kNarrowTile
                                                                 : 0);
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
        const int start = x0 - kNarrowMargin - band.labels;
        const int width = x1 + kNarrowMargin - start;
        cropInto(left, start, width, top, bottom - top, tileLeft);
        cropInto(right, start - band.lowest, width, top, bottom - top, tileRight);
        DisparityOptions tileOptions = options;
        tileOptions.rangeSolve = RangeSolve::full;
        tileOptions.costs.minDisparity = 0;
        tileOptions.costs.labelCount = band.labels;
        solveViewsInto(tileLeft, tileRight, tileOptions, workspace, tile);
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
              std::uint32_t& best = windowCostOf[static_cast<std::size_t>(y - y0) * kNarrowTile + (x - x0)];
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
              std::copy(tile.leftAround.begin() + static_cast<std::ptrdiff_t>((tileRow + cx) * 3),
                        tile.leftAround.begin() + static_cast<std::ptrdiff_t>((tileRow + cx + 1) * 3),
                        whole.leftAround.begin() + static_cast<std::ptrdiff_t>(i * 3));
          }
        }
      }
    }
  }
  filledInWorkspace(whole, options, workspace, map);
  return map;
}

}  // namespace quillmar

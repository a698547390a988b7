#include "pipeline/disparity.h"

#include <cmath>
#include <utility>

#include "quillmar/beliefs.h"
#include "quillmar/quillmar.h"

namespace quillmar {
namespace {

// Smoothness of stereo, in proportion to the largest data cost S * T. For
// the plain difference a disparity step costs half of it, any jump at most
// one and a half. The blended cost's good matches are cheaper against its
// truncation, and the boundary table already lets depth jump at colour
// edges, so it takes a steeper step (three quarters) and a higher ceiling
// (four). Chosen on the synthetic scenes and the Middlebury pairs Tsukuba,
// Venus and Teddy, where the results change little around these values.
constexpr float kDifferenceSlope = 0.5f;
constexpr float kDifferenceJump = 1.5f;
constexpr float kAdCensusSlope = 0.75f;
constexpr float kAdCensusJump = 4.0f;
constexpr int kStereoSweeps = 10;

// The check and fill remove most of what weak smoothing gets wrong, so the
// blended cost is solved here with a gentler step (0.25 of the largest cost
// instead of stereo's 0.75), which follows slanted surfaces better, and
// more sweeps (20). A jump costs at most 2.5 times the largest cost (4
// smoothed away bars of 2 to 4 pixels, 2 cost Teddy half a percent). The
// plain difference keeps stereo's settings.
constexpr float kDisparitySlope = 0.25f;
constexpr float kDisparityJump = 2.5f;
constexpr int kDisparitySweeps = 20;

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
  Options solverOptions;
  solverOptions.iterations = smoothness.sweeps;
  solverOptions.c_cost = smoothness.slope;
  solverOptions.d_cost = smoothness.jump;
  solverOptions.threads = options.threads;
  const float* boundMap = bounds.empty() ? nullptr : bounds.data();
  const bool withBeliefs = around && options.subpixel == SubpixelSource::beliefs;
  LabelBeliefs solved;
  if (withBeliefs) {
    solved = solveLabelsWithBeliefs(volume.data(), w, h, costs.labelCount, solverOptions, boundMap);
    *around = std::move(solved.around);
  } else {
    solved.labels = solveLabels(volume.data(), w, h, costs.labelCount, solverOptions, boundMap);
  }
  std::vector<int> disparities(solved.labels.size());
  for (std::size_t i = 0; i < solved.labels.size(); ++i) disparities[i] = costs.minDisparity + solved.labels[i];
  if (around && options.subpixel == SubpixelSource::costs) {
    *around = costsAroundDisparities(volume, w, h, costs.labelCount, costs.minDisparity, disparities,
                                     options.subpixelCostWindow);
  }
  return disparities;
}

}  // namespace

StereoSmoothness stereoSmoothness(const StereoCostOptions& costs) {
  const float largestCost = largestStereoCost(costs);
  const bool plain = costs.kind == StereoCostKind::absoluteDifference;
  return StereoSmoothness{kStereoSweeps, (plain ? kDifferenceSlope : kAdCensusSlope) * largestCost,
                          (plain ? kDifferenceJump : kAdCensusJump) * largestCost};
}

StereoSmoothness disparitySmoothness(const StereoCostOptions& costs) {
  if (costs.kind != StereoCostKind::adCensus) return stereoSmoothness(costs);
  return StereoSmoothness{kDisparitySweeps, kDisparitySlope * largestStereoCost(costs),
                          kDisparityJump * largestStereoCost(costs)};
}

DisparityPair solveDisparityViews(const StereoView& left, const StereoView& right, const DisparityOptions& options) {
  const int w = left.grey.width, h = left.grey.height;
  DisparityPair pair{w, h, {}, {}};
  pair.left = solveView(left, right, options, options.subpixel == SubpixelSource::none ? nullptr : &pair.leftAround);
  // Mirrored, the right image is a left image whose matches lie to the
  // left, so the same matcher serves.
  pair.right = mirroredRows(solveView(mirrored(right), mirrored(left), options, nullptr), w, h);
  return pair;
}

DisparityMap checkedDisparity(const DisparityPair& pair, const DisparityOptions& options) {
  DisparityMap map;
  map.width = pair.width;
  map.height = pair.height;
  map.consistent = consistentPixels(pair, options.tolerance);
  const int lowest = options.costs.minDisparity;
  const int highest = lowest + options.costs.labelCount - 1;
  map.disparity =
      fillInconsistent(pair.left, map.consistent, pair.width, pair.height, options.medianWindow, lowest, highest)
          .disparity;
  if (pair.leftAround.empty()) {
    map.refined.assign(map.disparity.begin(), map.disparity.end());
    return map;
  }
  const std::vector<float> refined =
      refineDisparities(pair.left, map.consistent, pair.leftAround, pair.width, pair.height, options.refinement);
  map.refined = fillInconsistent(refined, map.consistent, pair.width, pair.height, options.medianWindow, lowest,
                                 highest)
                    .disparity;
  // The whole map follows the refined one: its fill continues the border
  // without the whole map's rounding, and takes its neighbours' refined
  // values (on the synthetic border scene 3.9 % bad pixels instead of 12.9).
  for (std::size_t i = 0; i < map.refined.size(); ++i) {
    map.disparity[i] = static_cast<int>(std::lround(map.refined[i]));
  }
  return map;
}

DisparityMap disparityMap(const StereoView& left, const StereoView& right, const DisparityOptions& options) {
  return checkedDisparity(solveDisparityViews(left, right, options), options);
}

}  // namespace quillmar

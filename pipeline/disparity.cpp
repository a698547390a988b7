#include "pipeline/disparity.h"

#include "quillmar/quillmar.h"

namespace quillmar {
namespace {

// Labels of one view, as disparities.
std::vector<int> solveView(const StereoView& reference, const StereoView& other, const DisparityOptions& options) {
  // The check and fill do the occlusion prior's work, on the solved maps.
  StereoCostOptions costs = options.costs;
  costs.occlusionPrior = false;
  const int w = reference.grey.width, h = reference.grey.height;
  const std::vector<float> volume = stereoCostVolume(makeStereoMatcher(reference, other, costs));
  std::vector<float> bounds;
  if (options.bounds) bounds = edgeBounds(reference.colour, options.edges);
  const StereoSmoothness smoothness = disparitySmoothness(costs);
  Options solverOptions;
  solverOptions.iterations = smoothness.sweeps;
  solverOptions.c_cost = smoothness.slope;
  solverOptions.d_cost = smoothness.jump;
  solverOptions.threads = options.threads;
  const std::vector<std::uint8_t> labels =
      solveLabels(volume.data(), w, h, costs.labelCount, solverOptions, bounds.empty() ? nullptr : bounds.data());
  std::vector<int> disparities(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) disparities[i] = costs.minDisparity + labels[i];
  return disparities;
}

}  // namespace

namespace {

StereoSmoothness scaledToCost(const SmoothnessShares& shares, const StereoCostOptions& costs) {
  const float largestCost = largestStereoCost(costs);
  return StereoSmoothness{shares.sweeps, shares.slope * largestCost, shares.jump * largestCost};
}

}  // namespace

StereoSmoothness stereoSmoothness(const StereoCostOptions& costs) {
  return scaledToCost(stereoCost(costs.kind).stereo, costs);
}

StereoSmoothness disparitySmoothness(const StereoCostOptions& costs) {
  return scaledToCost(stereoCost(costs.kind).disparity, costs);
}

DisparityPair solveDisparityViews(const StereoView& left, const StereoView& right, const DisparityOptions& options) {
  const int w = left.grey.width, h = left.grey.height;
  DisparityPair pair{w, h, {}, {}};
  pair.left = solveView(left, right, options);
  // Mirrored, the right image is a left image whose matches lie to the
  // left, so the same matcher serves.
  pair.right = mirroredRows(solveView(mirrored(right), mirrored(left), options), w, h);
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
  return map;
}

DisparityMap disparityMap(const StereoView& left, const StereoView& right, const DisparityOptions& options) {
  return checkedDisparity(solveDisparityViews(left, right, options), options);
}

}  // namespace quillmar

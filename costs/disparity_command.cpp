// disparity: a disparity map from a rectified pair in one command. Costs of
// both views, both solved by the library, checked against each other, the
// pixels that fail filled from the background, and the map written as text,
// pictures and PFM.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "costs/commands.h"
#include "costs/disparity_picture.h"
#include "costs/occlusion_fill.h"
#include "quillmar/quillmar.h"
#include "solver/belief_solver.h"

namespace quillmar {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string decimals(double value, int places) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", places, value);
  return text;
}

// The check and fill remove most of what weak smoothing gets wrong, so the
// blended cost is solved here with a gentler step (0.25 of the largest cost
// instead of stereo's 0.75), which follows slanted surfaces better, and
// more sweeps (20). The plain difference keeps stereo's settings.
constexpr float kDisparitySlope = 0.25f;
constexpr float kDisparityJump = 4.0f;
constexpr int kDisparitySweeps = 20;

// Labels of one view, as disparities.
std::vector<int> solveView(const StereoView& reference, const StereoView& other, const DisparityCommand& command) {
  // The check and fill below do the occlusion prior's work, on the solved maps.
  StereoCostOptions costs = command.stereo.costs;
  costs.occlusionPrior = false;
  const int w = reference.grey.width, h = reference.grey.height;
  const std::vector<float> volume = stereoCostVolume(makeStereoMatcher(reference, other, costs));
  std::vector<float> bounds;
  if (command.stereo.bounds) bounds = edgeBounds(reference.colour, command.stereo.edges);
  const ProblemSettings settings = stereoSettings(w, h, costs, command.stereo.bounds);
  Options options;
  options.iterations = settings.iterate;
  options.c_cost = settings.c_cost;
  options.d_cost = settings.d_cost;
  if (costs.kind == StereoCostKind::adCensus) {
    options.iterations = kDisparitySweeps;
    options.c_cost = kDisparitySlope * largestStereoCost(costs);
    options.d_cost = kDisparityJump * largestStereoCost(costs);
  }
  const std::vector<std::uint8_t> labels =
      solveLabels(volume.data(), w, h, costs.labelCount, options, bounds.empty() ? nullptr : bounds.data());
  std::vector<int> disparities(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) disparities[i] = costs.minDisparity + labels[i];
  return disparities;
}

}  // namespace

int runDisparity(const DisparityCommand& command) {
  const Clock::time_point start = Clock::now();
  const StereoCostOptions& costs = command.stereo.costs;
  const std::string range = stereoRangeProblem(command.stereo);
  if (!range.empty()) return fail(range);
  StereoView left, right;
  std::string problem;
  if (!readPair(command.stereo.leftPath, command.stereo.rightPath, left, right, problem)) return fail(problem);
  const int w = left.grey.width, h = left.grey.height;
  // One view at a time: its cost volume and the solver's buffers, besides
  // the stereo matcher's maps and the two solved maps.
  const std::optional<std::uint64_t> solverBytes = problemBytes(w, h, costs.labelCount, command.stereo.bounds);
  const std::uint64_t pixels = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
  const std::string memory =
      memoryProblem(solverBytes ? *solverBytes + pixels * costs.labelCount * sizeof(float) + 96 * pixels : UINT64_MAX,
                    w, h, costs.labelCount, true);
  if (!memory.empty()) return fail(memory);
  DisparityPair pair{w, h, {}, {}};
  try {
    pair.left = solveView(left, right, command);
    // Mirrored, the right image is a left image whose matches lie to the
    // left, so the same matcher serves.
    pair.right = mirroredRows(solveView(mirrored(right), mirrored(left), command), w, h);
  } catch (const std::bad_alloc&) {
    // The cost volume and the solver's buffers are the large parts; the
    // library refuses before allocating what the process may not use.
    return fail("not enough memory for " + std::to_string(w) + " x " + std::to_string(h) + " pixels with " +
                std::to_string(costs.labelCount) + " labels");
  }
  const double solved = secondsSince(start);

  const std::vector<std::uint8_t> consistent = consistentPixels(pair, command.tolerance);
  const std::string& folder = command.stereo.outFolder;
  if (!makeFolder(folder)) return fail(folderFailure(folder));

  const int largest = costs.minDisparity + costs.labelCount - 1;
  const FilledDisparity result =
      fillInconsistent(pair.left, consistent, w, h, command.medianWindow, costs.minDisparity, largest);
  std::size_t agreeing = 0;
  for (std::uint8_t c : consistent) agreeing += c;

  const double scale = greyScaleFor(largest);
  const std::string textPath = inFolder(folder, kLabelTextName);
  const std::string greyPath = inFolder(folder, "disparity.png");
  const std::string colourPath = inFolder(folder, "disparity-color.png");
  const std::string pfmPath = inFolder(folder, "disparity.pfm");
  if (!writeDisparityText(textPath, result.disparity, w, h)) return writeFailure(textPath);
  if (!writeGreyImage(greyPath, disparityGrey(result.disparity, w, h, scale))) {
    return writeFailure(greyPath);
  }
  if (!writeColourImage(colourPath, disparityColour(result.disparity, w, h, largest))) {
    return writeFailure(colourPath);
  }
  const std::vector<float> floats(result.disparity.begin(), result.disparity.end());
  if (!writeDisparityPfm(pfmPath, floats, w, h)) return writeFailure(pfmPath);

  const double total = secondsSince(start);
  std::cout << "Disparities " << costs.minDisparity << " to " << largest << " for " << w << " x " << h
            << " pixels; both views agree on "
            << decimals(100.0 * static_cast<double>(agreeing) / static_cast<double>(consistent.size()), 1)
            << " % of them, the others are filled from the background\n"
            << "Wrote " << textPath << " (disparities)\n"
            << "Wrote " << greyPath << " (disparity x "
            << scaleText(scale) << ": near is bright)\n"
            << "Wrote " << colourPath << " (colour map: disparity 0 dark blue, " << largest
            << " dark red: near is warm)\n"
            << "Wrote " << pfmPath << " (float disparities, Middlebury PFM)\n"
            << "Time: " << decimals(total, 2) << " s (" << decimals(solved, 2) << " s for costs and solving)"
            << std::endl;
  return 0;
}

}  // namespace quillmar

// disparity: a disparity map from a rectified pair in one command. The pair
// is read, handed to the disparity pipeline (pipeline/disparity.h), and the
// map written as text, pictures and PFM.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "costs/commands.h"
#include "costs/disparity_picture.h"
#include "costs/number_text.h"
#include "pipeline/disparity.h"
#include "solver/belief_solver.h"

namespace quillmar {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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
  DisparityOptions options;
  options.costs = costs;
  options.bounds = command.stereo.bounds;
  options.edges = command.stereo.edges;
  options.tolerance = command.tolerance;
  options.medianWindow = command.medianWindow;
  DisparityPair pair;
  try {
    pair = solveDisparityViews(left, right, options);
  } catch (const std::bad_alloc&) {
    // The cost volume and the solver's buffers are the large parts; the
    // library refuses before allocating what the process may not use.
    return fail("not enough memory for " + std::to_string(w) + " x " + std::to_string(h) + " pixels with " +
                std::to_string(costs.labelCount) + " labels");
  }
  const double solved = secondsSince(start);

  const DisparityMap result = checkedDisparity(pair, options);
  const std::string& folder = command.stereo.outFolder;
  if (!makeFolder(folder)) return fail(folderFailure(folder));

  const int largest = costs.minDisparity + costs.labelCount - 1;
  std::size_t agreeing = 0;
  for (std::uint8_t c : result.consistent) agreeing += c;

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
            << decimals(100.0 * static_cast<double>(agreeing) / static_cast<double>(result.consistent.size()), 1)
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

// disparity: a disparity map from a rectified pair in one command. The pair
// is read, handed to the disparity pipeline (pipeline/disparity.h), and the
// map written as text, pictures and PFM.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "costs/commands.h"
#include "costs/disparity_picture.h"
#include "pipeline/disparity.h"

namespace quillmar {
namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system time during a run cannot make the interval
// negative or wrong.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Fixed notation with the given number of digits after the point: 75.26 with one place gives
// "75.3". snprintf cuts what does not fit in 64 bytes and still ends the text with a zero byte.
std::string decimals(double value, int places) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", places, value);
  return text;
}

}  // namespace

// Everything that can be refused cheaply comes first, then the solving, and the folder is made
// only once there is a result, so a failed solve leaves no empty folder behind. Each failure
// returns at once; files written before it stay on disk.
int runDisparity(const DisparityCommand& command) {
  const Clock::time_point start = Clock::now();
  const StereoCostOptions& costs = command.stereo.costs;
  const std::string range = stereoRangeProblem(command.stereo);
  if (!range.empty()) return fail(range);
  StereoView left, right;
  std::string problem;
  if (!readPair(command.stereo.leftPath, command.stereo.rightPath, left, right, problem)) return fail(problem);
  const int w = left.grey.width, h = left.grey.height;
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
  // Counted from the start of the command, so reading the pair is included, while the consistency
  // check and the writing show up only in the total below.
  const double solved = secondsSince(start);

  // Takes the same options as the solving, so both steps work from the same label range and costs.
  const DisparityMap result = checkedDisparity(pair, options);
  const std::string& folder = command.stereo.outFolder;
  if (!makeFolder(folder)) return fail("cannot create the folder '" + folder + "'");

  // The last label's disparity: a minimum of 10 with 64 labels gives 73. It sets the scale of the
  // grey picture and the warm end of the colour map.
  const int largest = costs.minDisparity + costs.labelCount - 1;
  std::size_t agreeing = 0;
  // Adding the bytes counts the agreeing pixels as long as each one is 0 or 1.
  for (std::uint8_t c : result.consistent) agreeing += c;

  const double scale = greyScaleFor(largest);
  const std::string textPath = inFolder(folder, kLabelTextName);
  const std::string greyPath = inFolder(folder, "disparity.png");
  const std::string colourPath = inFolder(folder, "disparity-color.png");
  const std::string pfmPath = inFolder(folder, "disparity.pfm");
  if (!writeDisparityText(textPath, result.disparity, w, h)) return fail("cannot write '" + textPath + "'");
  if (!writeGreyImage(greyPath, disparityGrey(result.disparity, w, h, scale))) {
    return fail("cannot write '" + greyPath + "'");
  }
  if (!writeColourImage(colourPath, disparityColour(result.disparity, w, h, largest))) {
    return fail("cannot write '" + colourPath + "'");
  }
  // The PFM writer takes floats. A float holds whole numbers up to 16777216 exactly, so
  // disparities up to 65535 lose nothing here.
  const std::vector<float> floats(result.disparity.begin(), result.disparity.end());
  if (!writeDisparityPfm(pfmPath, floats, w, h)) return fail("cannot write '" + pfmPath + "'");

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

// disparity: a disparity map from a rectified pair in one command. The pair
// is read, handed to the disparity pipeline (stereo/disparity.h), and the
// map written as text, pictures and PFM, with the mask of confirmed pixels
// and, given the cameras, a point cloud.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "tools/quillmar-costs/commands.h"
#include "io/disparity_picture.h"
#include "io/number_text.h"
#include "io/pending_file.h"
#include "parallel/worker_pool.h"
#include "stereo/disparity.h"
#include "stereo/map_warnings.h"
#include "stereo/point_cloud.h"
#include "solver/belief_solver.h"

namespace quillmar {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool readText(const std::string& path, std::string& text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

// Through a temporary file renamed over the target, as every output.
bool writeBytes(const std::string& path, const std::string& bytes) {
  PendingFile file;
  if (beginPendingFile(file, path.c_str())) writePendingFile(file, bytes.data(), bytes.size());
  return finishPendingFile(file);
}

}  // namespace

int runDisparity(const DisparityCommand& command) {
  const Clock::time_point start = Clock::now();
  const DisparityOptions& options = command.options;
  const StereoCostOptions& costs = options.costs;
  const std::string range = stereoRangeProblem(costs, options.bounds);
  if (!range.empty()) return fail(range);
  StereoView left, right;
  std::string problem;
  if (!readPair(command.leftPath, command.rightPath, left, right, problem)) return fail(problem);
  const int w = left.grey.width, h = left.grey.height;
  if (const std::string fault = disparityRangeProblem(costs, w); !fault.empty()) return fail(fault);
  // A range below 0 is solved on views widened by as many columns.
  const int solvedWidth = disparitySolvedWidth(w, costs);
  // The compact solver's one workspace for both views and what the
  // pipeline holds beside it; the float solver one view at a time, its
  // cost volume and buffers besides the stereo matcher's maps and the two
  // solved maps. (Checking every pair against the float figure refused
  // pairs the compact solver fits: 2880 x 1920 with 256 disparities takes
  // 11 GB, the float figure is 38 GB.)
  std::optional<std::uint64_t> needed;
  const bool narrowed = solvesNarrowed(options, w, h);
  if (narrowed) {
    // A tile's band at a time: the pair's size, not the pair's times the range.
    needed = narrowedDisparityMemoryBytes(w, h, costs.labelCount, options.bounds, options.threads);
  } else if (options.solver == SolverBackend::compact) {
    needed = disparityMemoryBytes(solvedWidth, h, costs.labelCount, options.bounds);
  } else if (const std::optional<std::uint64_t> solverBytes =
                 problemBytes(solvedWidth, h, costs.labelCount, options.bounds)) {
    const std::uint64_t pixels = static_cast<std::uint64_t>(solvedWidth) * static_cast<std::uint64_t>(h);
    needed = *solverBytes + pixels * costs.labelCount * sizeof(float) + 96 * pixels;
  }
  const std::string memory = memoryProblem(needed.value_or(UINT64_MAX), w, h, costs.labelCount, true);
  if (!memory.empty()) return fail(memory);
  const bool withCloud = !command.calibrationPath.empty() || command.focal > 0.0;
  StereoCalibration calibration{command.focal, 0.5 * (w - 1), 0.5 * (h - 1), command.baseline, command.doffs};
  if (!command.calibrationPath.empty()) {
    std::string text;
    if (!readText(command.calibrationPath, text)) return fail("cannot read '" + command.calibrationPath + "'");
    if (!parseMiddleburyCalibration(text, calibration, problem)) {
      return fail("'" + command.calibrationPath + "': " + problem);
    }
  } else if (withCloud) {
    if (const std::string fault = calibrationFault(calibration); !fault.empty())
      return fail("--focal, --baseline and --doffs: " + fault);
  }
  DisparityPair pair;
  DisparityMap result;
  try {
    if (narrowed) {
      result = disparityMap(left, right, options);
    } else {
      pair = solveDisparityViews(left, right, options);
    }
  } catch (const std::bad_alloc&) {
    // The cost volume and the solver's buffers are the large parts; the
    // library refuses before allocating what the process may not use.
    return fail("not enough memory for " + std::to_string(w) + " x " + std::to_string(h) + " pixels with " +
                std::to_string(costs.labelCount) + " labels");
  }
  const double solved = secondsSince(start);

  if (!narrowed) result = checkedDisparity(pair, options);
  const std::string& folder = command.outFolder;
  if (!makeFolder(folder)) return fail(folderFailure(folder));

  const int largest = costs.minDisparity + costs.labelCount - 1;
  std::size_t agreeing = 0;
  for (std::uint8_t c : result.consistent) agreeing += c;

  const double scale = greyScaleFor(largest);
  const std::string textPath = inFolder(folder, kLabelTextName);
  const std::string greyPath = inFolder(folder, "disparity.png");
  const std::string colourPath = inFolder(folder, "disparity-color.png");
  const std::string pfmPath = inFolder(folder, "disparity.pfm");
  const std::string validPath = inFolder(folder, "valid.png");
  const std::string cloudPath = inFolder(folder, "cloud.ply");
  if (!writeDisparityText(textPath, result.disparity, w, h)) return writeFailure(textPath);
  if (!writeGreyImage(greyPath, disparityGrey(result.disparity, w, h, scale))) {
    return writeFailure(greyPath);
  }
  if (!writeColourImage(colourPath, disparityColour(result.disparity, w, h, largest))) {
    return writeFailure(colourPath);
  }
  std::vector<float> floats = result.refined;
  GreyImage valid = makeGreyImage(w, h);
  for (std::size_t i = 0; i < floats.size(); ++i) {
    valid.pixels[i] = result.consistent[i] ? 255 : 0;
    if (command.unknownInfinity && !result.consistent[i]) floats[i] = std::numeric_limits<float>::infinity();
  }
  if (!writeDisparityPfm(pfmPath, floats, w, h)) return writeFailure(pfmPath);
  if (!writeGreyImage(validPath, valid)) return writeFailure(validPath);
  std::size_t cloudSize = 0;
  if (withCloud) {
    const std::vector<CloudPoint> points = cloudPoints(result.refined, result.consistent, left.colour, calibration);
    cloudSize = points.size();
    if (!writeBytes(cloudPath, plyBytes(points))) return writeFailure(cloudPath);
  }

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
            << "Wrote " << pfmPath << " (disparities below a pixel, Middlebury PFM"
            << (command.unknownInfinity ? "; infinity where not confirmed)\n" : ")\n")
            << "Wrote " << validPath << " (255 where both views confirm the disparity, 0 where it is filled)\n";
  if (withCloud) std::cout << "Wrote " << cloudPath << " (" << cloudSize << " points of the confirmed pixels)\n";
  std::cout
            << "Time: " << decimals(total, 2) << " s (" << decimals(solved, 2) << " s for costs and solving)"
            << std::endl;
  // On standard error alone: the output and the files stay as they are.
  // On the options' threads, as the map.
  const ScopedWorkerCount threads(options.threads);
  for (const std::string& warning : disparityMapWarnings(left.grey, right.grey, result.refined, result.consistent,
                                                         costs.minDisparity, costs.labelCount))
    std::cerr << "quillmar-costs: warning: " << warning << std::endl;
  return 0;
}

}  // namespace quillmar

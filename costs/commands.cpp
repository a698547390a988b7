/*
 * Turns stereo pairs and grey images into problem folders, generates test scenes, and scores or
 * draws label files. Each run function checks what it can, reads its input, and returns an exit
 * status: 0, or 1 by way of fail, which prints the reason. Stereo and restoration both end in
 * writeProblem, which takes the settings and a callback that writes the table, so it does not
 * depend on the kind of problem or the file format. The synthetic command renders its images first
 * and then feeds them to the same stereo path. No state is kept between calls; helpers hand their
 * error text back through a string argument.
 */
#include "costs/commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "app/settings_keys.h"
#include "costs/cost_range.h"
#include "costs/cost_table_writer.h"
#include "costs/disparity_picture.h"
#include "costs/disparity_score.h"
#include "costs/grey_image.h"
#include "costs/synthetic_scene.h"
#include "pipeline/disparity.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

// Restoration: a truncated linear cost on grey levels, S * 100 per grey
// level of difference up to 30 grey levels; one label step is 255 / (L - 1)
// grey levels. The same figures suited noise of 10 to 30 grey levels with
// 8 to 128 labels.
constexpr float kRestoreSlopePerGrey = 100.0f;
constexpr float kRestoreJumpGreys = 30.0f;
constexpr int kRestoreSweeps = 10;

std::string sizeText(int width, int height) { return std::to_string(width) + " x " + std::to_string(height); }

// Writes the table (writeTable(path) is false when it fails), the boundary
// table when bounds is given, and the settings next to them; reports what
// it wrote.
template <typename WriteTable>
int writeProblem(const std::string& folder, const ProblemSettings& settings, WriteTable writeTable,
                 const std::vector<float>* bounds = nullptr) {
  // The table's name comes from settings.costFile, so callers must set that before the call. The
  // boundary table goes under the fixed kBoundFileName, the same name stereoSettings records, so
  // bounds must be given exactly when the settings name a boundary file.
  if (!makeFolder(folder)) return fail("cannot create the folder '" + folder + "'");
  const std::string tablePath = inFolder(folder, settings.costFile);
  const std::string boundPath = inFolder(folder, kBoundFileName);
  const std::string settingsPath = inFolder(folder, kSettingsFileName);
  // The settings come last, so they are written only once the tables they name have been written.
  // A failure returns at once and leaves the files written before it in the folder.
  if (!writeTable(tablePath)) return fail("cannot write '" + tablePath + "'");
  if (bounds && !writeBoundTable(boundPath, *bounds)) return fail("cannot write '" + boundPath + "'");
  if (!writeSettingsFile(settingsPath, settings)) return fail("cannot write '" + settingsPath + "'");
  std::cout << "Wrote " << tablePath << " (" << sizeText(settings.width, settings.height) << " pixels, "
            << settings.labelCount << " labels)" << (bounds ? ", " + boundPath : std::string()) << " and "
            << settingsPath << std::endl;
  return 0;
}

// problem is set only on failure; on success it keeps whatever it held.
bool readImage(const std::string& path, GreyImage& image, std::string& problem) {
  if (readGreyImage(path, image)) return true;
  problem = "cannot read the image '" + path + "'";
  return false;
}

// Opened in binary mode so that the parser gets the file's bytes unchanged, line ends included.
// The whole file is held in memory while it is parsed.
bool readLabelFile(const std::string& path, LabelGrid& labels, std::string& problem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problem = "cannot read the labels file '" + path + "'";
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (parseLabelText(text, labels, problem)) return true;
  // The parser's message does not come with the path from here, so it is put in front, giving the
  // form 'path': reason.
  problem = "'" + path + "': " + problem;
  return false;
}

// The stereo problem of a pair: table, boundary table and settings.
int writeStereoProblem(const std::string& folder, const StereoView& left, const StereoView& right,
                       const StereoCostOptions& costs, bool withBounds, const EdgeBoundOptions& edges,
                       TableFormat format) {
  // The matcher is built once and used by the table callback, which runs inside writeProblem while
  // the matcher and bounds are still alive; that is why capturing them by reference works.
  const StereoMatcher matcher = makeStereoMatcher(left, right, costs);
  std::vector<float> bounds;
  if (withBounds) bounds = edgeBounds(left.colour, edges);
  // withBounds decides three things together: whether the strengths are computed, whether the
  // settings name the boundary file, and whether writeProblem gets a pointer to write. They have
  // to agree, or the settings would name a table that was not written.
  ProblemSettings settings = stereoSettings(left.grey.width, left.grey.height, costs, withBounds);
  settings.costFile = costFileName(format);
  return writeProblem(
      folder, settings, [&](const std::string& path) { return writeStereoTable(path, matcher, format); },
      withBounds ? &bounds : nullptr);
}

}  // namespace

// Returning 1 lets a caller report and leave in one statement, with the result as the exit status.
int fail(const std::string& message) {
  std::cerr << "quillmar-costs: " << message << std::endl;
  return 1;
}

// Whole scales print without decimals and others with three: 4 gives "4", while 255 / 63 gives
// "4.048". The text is for display, as the rounding loses digits.
std::string scaleText(double scale) {
  char text[32];
  std::snprintf(text, sizeof text, scale == std::floor(scale) ? "%.0f" : "%.3f", scale);
  return text;
}

// The result of create_directories is not used, because it is false for a folder that already
// exists. Asking is_directory afterwards accepts both a new and an existing folder, and refuses a
// plain file of that name. The error_code forms report failures without throwing.
bool makeFolder(const std::string& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  return fs::is_directory(folder, error);
}

// By the rules of std::filesystem, an absolute name replaces the folder instead of being appended
// to it.
std::string inFolder(const std::string& folder, const std::string& name) { return (fs::path(folder) / name).string(); }

// An empty result means the costs are in range. Only the largest cost is passed, so the check
// needs no images; their size is not known at this point, hence the 1 x 1 in the settings.
std::string stereoRangeProblem(const StereoCommand& command) {
  return costRangeProblem({largestStereoCost(command.costs)}, stereoSettings(1, 1, command.costs, command.bounds),
                          costOptionsText(command.costs.weight, command.costs.truncate));
}

bool readPair(const std::string& leftPath, const std::string& rightPath, StereoView& left, StereoView& right,
              std::string& problem) {
  // The pairs hold pointers so that the loop fills the caller's views rather than copies. Left is
  // tried first, so when neither file can be read the message names the left one.
  for (auto [path, view] : {std::pair{&leftPath, &left}, std::pair{&rightPath, &right}}) {
    if (!readStereoView(*path, *view)) {
      problem = "cannot read the image '" + *path + "'";
      return false;
    }
  }
  // The two views must have equal sizes. Only the grey sizes are compared, the same ones from
  // which the settings and the tables take their dimensions.
  if (left.grey.width != right.grey.width || left.grey.height != right.grey.height) {
    problem = "the left image is " + sizeText(left.grey.width, left.grey.height) + " pixels but the right image is " +
              sizeText(right.grey.width, right.grey.height);
    return false;
  }
  return true;
}

// Both formats are written one image row at a time, so the memory needed here grows with width x
// labels and not with the whole table. The matcher gives codes, and costOfCode turns a code into
// its cost.
bool writeStereoTable(const std::string& path, const StereoMatcher& matcher, TableFormat format) {
  const int L = matcher.options.labelCount;
  // One row of codes, pixel after pixel, with the L labels of a pixel side by side. With L = 16,
  // pixel x = 3 has the codes 48 to 63. The cast comes first so that the product is computed in
  // size_t.
  std::vector<unsigned short> codes(static_cast<std::size_t>(matcher.left.grey.width) * L);
  if (format == TableFormat::npy) {
    NpyTableWriter writer;
    if (!openNpyTable(writer, path, matcher.left.grey.height, matcher.left.grey.width, L)) return false;
    std::vector<float> row(codes.size());
    for (int y = 0; y < matcher.left.grey.height; ++y) {
      stereoCodesRow(matcher, y, codes.data());
      // The npy table holds numbers, so codes are looked up here as floats; the text branch below
      // looks up ready-made text instead.
      for (std::size_t i = 0; i < codes.size(); ++i) row[i] = matcher.costOfCode[codes[i]];
      appendNpyValues(writer, row.data(), row.size());
    }
    // The function's answer is that of the close, so a table counts as written only after closing
    // succeeds.
    return closeNpyTable(writer);
  }
  CostTableWriter writer;
  if (!openCostTable(writer, path)) return false;
  // A few hundred to a few ten thousand distinct costs: each is formatted once.
  const CostTokens tokens = makeCostTokens(matcher.costOfCode);
  for (int y = 0; y < matcher.left.grey.height; ++y) {
    // Overwrites the codes of the previous row, so they must be appended before the next round.
    stereoCodesRow(matcher, y, codes.data());
    for (int x = 0; x < matcher.left.grey.width; ++x) {
      appendPixelTokens(writer, tokens, codes.data() + static_cast<std::size_t>(x) * L, L);
    }
  }
  return closeCostTable(writer);
}

bool writeBoundTable(const std::string& path, const std::vector<float>& bounds) {
  CostTableWriter writer;
  if (!openCostTable(writer, path)) return false;
  // Each strength is written as a pixel with a single cost, which lets the boundary table share
  // the cost table's writer.
  for (float strength : bounds) appendPixelCosts(writer, &strength, 1);
  return closeCostTable(writer);
}

bool writeRestoreTable(const std::string& path, const GreyImage& image, const RestoreCostOptions& costs,
                       TableFormat format) {
  if (format == TableFormat::npy) {
    NpyTableWriter writer;
    if (!openNpyTable(writer, path, image.height, image.width, costs.labelCount)) return false;
    // Costs for all grey values, labelCount of them per grey value. The costs of grey g start at g
    // * labelCount: with 64 labels, grey 100 has entries 6400 to 6463.
    const std::vector<float> costsByGrey = restoreCostsByGrey(costs);
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x)
        appendNpyValues(writer, costsByGrey.data() + image.at(x, y) * costs.labelCount, costs.labelCount);
    }
    return closeNpyTable(writer);
  }
  CostTableWriter writer;
  if (!openCostTable(writer, path)) return false;
  // A pixel's line depends only on its grey value: 256 lines made once.
  const int L = costs.labelCount;
  const std::vector<float> costsByGrey = restoreCostsByGrey(costs);
  std::vector<std::string> lineOfGrey(256);
  for (int grey = 0; grey < 256; ++grey) lineOfGrey[grey] = costLine(costsByGrey.data() + grey * L, L);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) appendText(writer, lineOfGrey[image.at(x, y)]);
  }
  return closeCostTable(writer);
}

// Leaves costFile alone, since the format is not known here; the caller sets it before writing.
// The smoothness is derived from the cost options, so table and settings must be made from the
// same options.
ProblemSettings stereoSettings(int width, int height, const StereoCostOptions& costs, bool withBounds) {
  const StereoSmoothness smoothness = stereoSmoothness(costs);
  ProblemSettings settings;
  // Label 0 stands for minDisparity, so the comment spells out the offset unless it is zero. With
  // minDisparity = 10, label 5 is disparity 15.
  settings.comment = costs.minDisparity == 0
                         ? std::string("Stereo matching costs made by quillmar-costs: label l is disparity l.")
                         : "Stereo matching costs made by quillmar-costs: label l is disparity " +
                               std::to_string(costs.minDisparity) + " + l.";
  settings.width = width;
  settings.height = height;
  settings.labelCount = costs.labelCount;
  settings.iterate = smoothness.sweeps;
  settings.c_cost = smoothness.slope;
  settings.d_cost = smoothness.jump;
  if (withBounds) settings.boundFile = kBoundFileName;
  return settings;
}

// Needs at least two labels, because the grey step divides by labelCount - 1. Like stereoSettings,
// it leaves costFile to the caller.
ProblemSettings restoreSettings(int width, int height, const RestoreCostOptions& costs) {
  const float slope = costs.weight * kRestoreSlopePerGrey;
  ProblemSettings settings;
  settings.comment = "Restoration costs made by quillmar-costs: label l is grey level l * 255 / " +
                     std::to_string(costs.labelCount - 1) + ".";
  settings.width = width;
  settings.height = height;
  settings.labelCount = costs.labelCount;
  settings.iterate = kRestoreSweeps;
  // c_cost is per label step and d_cost is a total, so only the first is scaled by the step. With
  // weight 1 and 52 labels a step is 255 / 51 = 5 grey levels, giving c_cost 500 and d_cost 3000:
  // the limit is reached at 6 labels, which is 30 grey levels.
  settings.c_cost = slope * (255.0f / static_cast<float>(costs.labelCount - 1));
  settings.d_cost = slope * kRestoreJumpGreys;
  return settings;
}

int runStereo(const StereoCommand& command) {
  // Checked before any image is read, so unusable options are refused without touching the output
  // folder.
  const std::string range = stereoRangeProblem(command);
  if (!range.empty()) return fail(range);
  StereoView left, right;
  std::string problem;
  if (!readPair(command.leftPath, command.rightPath, left, right, problem)) return fail(problem);
  return writeStereoProblem(command.outFolder, left, right, command.costs, command.bounds, command.edges,
                            command.format);
}

int runRestore(const RestoreCommand& command) {
  // The restoration costs depend only on the grey value and the options, so every cost that can
  // occur is checked before the image is opened. The 1 x 1 size stands in for the image's.
  const std::string range = costRangeProblem(restoreCostsByGrey(command.costs), restoreSettings(1, 1, command.costs),
                                             costOptionsText(command.costs.weight, command.costs.truncate));
  if (!range.empty()) return fail(range);
  GreyImage image;
  std::string problem;
  if (!readImage(command.imagePath, image, problem)) return fail(problem);
  ProblemSettings settings = restoreSettings(image.width, image.height, command.costs);
  settings.costFile = costFileName(command.format);
  return writeProblem(command.outFolder, settings, [&](const std::string& path) {
    return writeRestoreTable(path, image, command.costs, command.format);
  });
}

int runSynthetic(const SyntheticCommand& command) {
  // The nearest box moves by L - 1 pixels between the views; on a narrower
  // image it would leave the right view altogether.
  const int leastWidth = kSceneWidthPerLabel * (command.labelCount - 1);
  // For 64 labels the least width is 63 * kSceneWidthPerLabel pixels; an image of exactly that
  // width is accepted.
  if (command.width < leastWidth) {
    return fail("a scene with " + std::to_string(command.labelCount) + " labels needs an image at least " +
                std::to_string(leastWidth) + " pixels wide");
  }
  StereoScene scene;
  // No scene name selects the scene generated from the seed; a name is looked up, and
  // makeNamedScene returns false for one it does not know.
  if (command.scene.empty()) {
    scene = makeSyntheticScene(command.width, command.height, command.labelCount, command.seed);
  } else if (!makeNamedScene(command.scene, command.width, command.height, command.labelCount, command.seed, scene)) {
    return fail("unknown scene '" + command.scene + "'");
  }
  const RenderedPair pair = renderScene(scene);
  // The factor applied to disparities in truth.png. It is printed below because runScore needs the
  // same value to turn the picture back into disparities.
  const int scale = truthScale(command.labelCount);
  if (!makeFolder(command.outFolder)) return fail("cannot create the folder '" + command.outFolder + "'");
  const std::string leftPath = inFolder(command.outFolder, "left.png");
  const std::string rightPath = inFolder(command.outFolder, "right.png");
  const std::string truthPath = inFolder(command.outFolder, "truth.png");
  if (!writeGreyImage(leftPath, pair.left)) return fail("cannot write '" + leftPath + "'");
  if (!writeGreyImage(rightPath, pair.right)) return fail("cannot write '" + rightPath + "'");
  if (!writeGreyImage(truthPath, truthImage(pair, scale))) return fail("cannot write '" + truthPath + "'");
  std::cout << "Wrote " << leftPath << ", " << rightPath << " and " << truthPath << " (disparity x " << scale
            << ", score with --scale " << scale << ")" << std::endl;
  if (!command.scene.empty()) {
    // The exact disparities, which an 8-bit picture rounds; unknown is
    // infinity, as in Middlebury's files.
    std::vector<float> exact(pair.disparity.size());
    for (std::size_t i = 0; i < exact.size(); ++i) {
      // The renderer marks unknown pixels with a negative disparity, so the sign has to be tested
      // before the value is stored.
      exact[i] = pair.disparity[i] < 0.0 ? std::numeric_limits<float>::infinity()
                                         : static_cast<float>(pair.disparity[i]);
    }
    const std::string exactPath = inFolder(command.outFolder, "truth.pfm");
    if (!writeDisparityPfm(exactPath, exact, command.width, command.height)) {
      return fail("cannot write '" + exactPath + "'");
    }
    std::cout << "Wrote " << exactPath << " (exact disparities, infinity where unknown)" << std::endl;
  }
  if (command.imagesOnly) return 0;

  // The tables are exactly what `stereo` makes of the two images.
  StereoCommand stereo;
  // Only the label count is taken over; all other options keep the defaults of StereoCommand.
  stereo.costs.labelCount = command.labelCount;
  return writeStereoProblem(command.outFolder, viewOf(pair.left), viewOf(pair.right), stereo.costs, stereo.bounds,
                            stereo.edges, command.format);
}

int runScore(const ScoreCommand& command) {
  LabelGrid labels;
  std::string problem;
  if (!readLabelFile(command.labelsPath, labels, problem)) return fail(problem);
  TruthImage truth;
  if (!readTruthImage(command.truthPath, truth)) {
    return fail("cannot read '" + command.truthPath + "' as an 8- or 16-bit grey image");
  }
  // Labels and truth are compared pixel by pixel, so their sizes must match before anything is
  // scored.
  if (labels.width != truth.width || labels.height != truth.height) {
    return fail("the labels are " + sizeText(labels.width, labels.height) + " but the ground truth is " +
                sizeText(truth.width, truth.height));
  }
  const DisparityScore score =
      scoreDisparity(labels, truth, command.scale, command.border, command.minDisparity);
  // Also keeps the divisions by knownPixels below from dividing by zero.
  if (score.knownPixels == 0) return fail("the ground truth has no known pixel inside the border");
  GreyImage left;
  // The left image serves only as an input to the error map, but when its path is given it is read
  // and its size checked even if no map is asked for.
  if (!command.leftPath.empty()) {
    if (!readImage(command.leftPath, left, problem)) return fail(problem);
    if (left.width != truth.width || left.height != truth.height) {
      return fail("the left image is " + sizeText(left.width, left.height) + " but the ground truth is " +
                  sizeText(truth.width, truth.height));
    }
  }
  char line[160];
  // Printed as a fraction, not a percentage: 250 bad of 10000 known pixels gives 0.0250. The casts
  // to long long match %lld whatever integer type the counts have.
  std::snprintf(line, sizeof line, "bad pixels (|error| > 1): %.4f (%lld of %lld)\n",
                static_cast<double>(score.badPixels) / static_cast<double>(score.knownPixels),
                static_cast<long long>(score.badPixels), static_cast<long long>(score.knownPixels));
  std::cout << line;
  std::snprintf(line, sizeof line, "mean absolute error: %.3f\n", score.meanAbsoluteError);
  std::cout << line;
  std::cout << "bad pixels at |error| > 0.5, 1, 2, 4:";
  for (double threshold : kScoreThresholds) {
    // The whole score is computed again for each threshold, as one score holds the bad pixels of a
    // single threshold.
    const DisparityScore atThreshold =
        scoreDisparity(labels, truth, command.scale, command.border, command.minDisparity, threshold);
    std::snprintf(line, sizeof line, "  %.4f",
                  static_cast<double>(atThreshold.badPixels) / static_cast<double>(atThreshold.knownPixels));
    std::cout << line;
  }
  std::cout << std::endl;
  if (!command.errorMapPath.empty()) {
    // Without a left image a null pointer is passed; the empty left declared above is never handed
    // on as if it were a picture.
    const ColourImage map = errorMap(labels, truth, command.scale, command.border, command.minDisparity,
                                     command.leftPath.empty() ? nullptr : &left);
    if (!writeColourImage(command.errorMapPath, map)) return fail("cannot write '" + command.errorMapPath + "'");
    std::cout << "Error map: " << command.errorMapPath << " (bad pixels red)" << std::endl;
  }
  // A warning goes to the error stream and leaves the exit status at 0, so scripts reading the
  // scores from standard output are not disturbed.
  const std::string warning = scoreWarning(labels, truth, command.scale, command.border, command.minDisparity);
  if (!warning.empty()) std::cerr << "quillmar-costs: warning: " << warning << std::endl;
  return 0;
}

int runRender(const RenderCommand& command) {
  LabelGrid labels;
  std::string problem;
  if (!readLabelFile(command.labelsPath, labels, problem)) return fail(problem);
  const int largest = command.labelCount - 1;
  // Searched before drawing, so a label beyond the range stops the command with no picture
  // written. Only the first such label is reported.
  const auto beyond = std::find_if(labels.labels.begin(), labels.labels.end(), [&](int l) { return l > largest; });
  if (beyond != labels.labels.end()) {
    // The index becomes a column and row counted from 1: at width 450, index 1000 is column 1000 %
    // 450 + 1 = 101 of row 1000 / 450 + 1 = 3.
    const auto i = static_cast<int>(beyond - labels.labels.begin());
    return fail("'" + command.labelsPath + "' holds the label " + std::to_string(*beyond) + " at column " +
                std::to_string(i % labels.width + 1) + " of row " + std::to_string(i / labels.width + 1) +
                ", beyond --labels " + std::to_string(command.labelCount));
  }
  if (command.colour) {
    if (!writeColourImage(command.outPath, disparityColour(labels.labels, labels.width, labels.height, largest))) {
      return fail("cannot write '" + command.outPath + "'");
    }
    std::cout << "Wrote " << command.outPath << " (colour map: label 0 dark blue, label " << largest
              << " dark red: near is warm)" << std::endl;
    return 0;
  }
  // The scale follows from --labels and not from the largest label present, so pictures made with
  // the same --labels can be compared with each other.
  const double scale = greyScaleFor(largest);
  if (!writeGreyImage(command.outPath, disparityGrey(labels.labels, labels.width, labels.height, scale))) {
    return fail("cannot write '" + command.outPath + "'");
  }
  std::cout << "Wrote " << command.outPath << " (label x " << scaleText(scale) << ": near is bright)" << std::endl;
  return 0;
}

}  // namespace quillmar

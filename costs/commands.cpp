#include "costs/commands.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "app/settings_keys.h"
#include "costs/cost_range.h"
#include "costs/cost_table_writer.h"
#include "costs/disparity_score.h"
#include "costs/grey_image.h"
#include "costs/synthetic_scene.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

// Smoothness of stereo, in proportion to the largest data cost S * T: a
// disparity step costs half of it, any jump at most one and a half. Chosen
// on the synthetic scenes and the Middlebury pairs Tsukuba, Venus and Teddy,
// where the results change little around these values.
constexpr float kStereoSlope = 0.5f;
constexpr float kStereoJump = 1.5f;
constexpr int kStereoSweeps = 10;

// Restoration: a truncated linear cost on grey levels, S * 100 per grey
// level of difference up to 30 grey levels; one label step is 255 / (L - 1)
// grey levels. The same figures suited noise of 10 to 30 grey levels with
// 8 to 128 labels.
constexpr float kRestoreSlopePerGrey = 100.0f;
constexpr float kRestoreJumpGreys = 30.0f;
constexpr int kRestoreSweeps = 10;

int fail(const std::string& message) {
  std::cerr << "quillmar-costs: " << message << std::endl;
  return 1;
}

std::string sizeText(int width, int height) { return std::to_string(width) + " x " + std::to_string(height); }

bool makeFolder(const std::string& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  return fs::is_directory(folder, error);
}

std::string inFolder(const std::string& folder, const std::string& name) { return (fs::path(folder) / name).string(); }

// Writes the table (writeTable(path) is false when it fails) and the
// settings next to it; reports what it wrote.
template <typename WriteTable>
int writeProblem(const std::string& folder, const ProblemSettings& settings, WriteTable writeTable) {
  if (!makeFolder(folder)) return fail("cannot create the folder '" + folder + "'");
  const std::string tablePath = inFolder(folder, settings.costFile);
  const std::string settingsPath = inFolder(folder, kSettingsFileName);
  if (!writeTable(tablePath)) return fail("cannot write '" + tablePath + "'");
  if (!writeSettingsFile(settingsPath, settings)) return fail("cannot write '" + settingsPath + "'");
  std::cout << "Wrote " << tablePath << " (" << sizeText(settings.width, settings.height) << " pixels, "
            << settings.labelCount << " labels) and " << settingsPath << std::endl;
  return 0;
}

// The options that set the size of the costs, for messages.
std::string optionsText(float weight, float truncate) {
  char text[96];
  std::snprintf(text, sizeof text, "--weight %g and --truncate %g", static_cast<double>(weight),
                static_cast<double>(truncate));
  return text;
}

bool readImage(const std::string& path, GreyImage& image, std::string& problem) {
  if (readGreyImage(path, image)) return true;
  problem = "cannot read the image '" + path + "'";
  return false;
}

}  // namespace

bool writeStereoTable(const std::string& path, const GreyImage& left, const GreyImage& right,
                      const StereoCostOptions& costs, TableFormat format) {
  if (format == TableFormat::npy) {
    NpyTableWriter writer;
    if (!openNpyTable(writer, path, left.height, left.width, costs.labelCount)) return false;
    const std::vector<float> costOfCode = stereoCostOfCode(costs);
    std::vector<unsigned short> codes(static_cast<std::size_t>(left.width) * costs.labelCount);
    std::vector<float> row(codes.size());
    for (int y = 0; y < left.height; ++y) {
      stereoDissimilarityRow(left, right, y, costs.labelCount, costs.birchfieldTomasi, codes.data());
      for (std::size_t i = 0; i < codes.size(); ++i) row[i] = costOfCode[codes[i]];
      appendNpyValues(writer, row.data(), row.size());
    }
    return closeNpyTable(writer);
  }
  CostTableWriter writer;
  if (!openCostTable(writer, path)) return false;
  // At most 511 distinct costs: each is formatted once.
  const int L = costs.labelCount;
  const CostTokens tokens = makeCostTokens(stereoCostOfCode(costs));
  std::vector<unsigned short> codes(static_cast<std::size_t>(left.width) * L);
  for (int y = 0; y < left.height; ++y) {
    stereoDissimilarityRow(left, right, y, L, costs.birchfieldTomasi, codes.data());
    for (int x = 0; x < left.width; ++x) {
      appendPixelTokens(writer, tokens, codes.data() + static_cast<std::size_t>(x) * L, L);
    }
  }
  return closeCostTable(writer);
}

bool writeRestoreTable(const std::string& path, const GreyImage& image, const RestoreCostOptions& costs,
                       TableFormat format) {
  if (format == TableFormat::npy) {
    NpyTableWriter writer;
    if (!openNpyTable(writer, path, image.height, image.width, costs.labelCount)) return false;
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

ProblemSettings stereoSettings(int width, int height, const StereoCostOptions& costs) {
  const float largestCost = costs.weight * costs.truncate;
  ProblemSettings settings;
  settings.comment = "Stereo matching costs made by quillmar-costs: label l is disparity l.";
  settings.width = width;
  settings.height = height;
  settings.labelCount = costs.labelCount;
  settings.iterate = kStereoSweeps;
  settings.c_cost = kStereoSlope * largestCost;
  settings.d_cost = kStereoJump * largestCost;
  return settings;
}

ProblemSettings restoreSettings(int width, int height, const RestoreCostOptions& costs) {
  const float slope = costs.weight * kRestoreSlopePerGrey;
  ProblemSettings settings;
  settings.comment = "Restoration costs made by quillmar-costs: label l is grey level l * 255 / " +
                     std::to_string(costs.labelCount - 1) + ".";
  settings.width = width;
  settings.height = height;
  settings.labelCount = costs.labelCount;
  settings.iterate = kRestoreSweeps;
  settings.c_cost = slope * (255.0f / static_cast<float>(costs.labelCount - 1));
  settings.d_cost = slope * kRestoreJumpGreys;
  return settings;
}

int runStereo(const StereoCommand& command) {
  const std::string range = costRangeProblem(stereoCostOfCode(command.costs), stereoSettings(1, 1, command.costs),
                                             optionsText(command.costs.weight, command.costs.truncate));
  if (!range.empty()) return fail(range);
  GreyImage left, right;
  std::string problem;
  if (!readImage(command.leftPath, left, problem) || !readImage(command.rightPath, right, problem)) return fail(problem);
  if (left.width != right.width || left.height != right.height) {
    return fail("the left image is " + sizeText(left.width, left.height) + " pixels but the right image is " +
                sizeText(right.width, right.height));
  }
  ProblemSettings settings = stereoSettings(left.width, left.height, command.costs);
  settings.costFile = costFileName(command.format);
  return writeProblem(command.outFolder, settings, [&](const std::string& path) {
    return writeStereoTable(path, left, right, command.costs, command.format);
  });
}

int runRestore(const RestoreCommand& command) {
  const std::string range = costRangeProblem(restoreCostsByGrey(command.costs), restoreSettings(1, 1, command.costs),
                                             optionsText(command.costs.weight, command.costs.truncate));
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
  if (command.width < leastWidth) {
    return fail("a scene with " + std::to_string(command.labelCount) + " labels needs an image at least " +
                std::to_string(leastWidth) + " pixels wide");
  }
  const StereoScene scene = makeSyntheticScene(command.width, command.height, command.labelCount, command.seed);
  const RenderedPair pair = renderScene(scene);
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

  // The table is exactly what `stereo` makes of the two images.
  StereoCostOptions costs;
  costs.labelCount = command.labelCount;
  ProblemSettings settings = stereoSettings(command.width, command.height, costs);
  settings.costFile = costFileName(command.format);
  return writeProblem(command.outFolder, settings, [&](const std::string& path) {
    return writeStereoTable(path, pair.left, pair.right, costs, command.format);
  });
}

int runScore(const ScoreCommand& command) {
  std::ifstream in(command.labelsPath, std::ios::binary);
  if (!in) return fail("cannot read the labels file '" + command.labelsPath + "'");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LabelGrid labels;
  std::string problem;
  if (!parseLabelText(text, labels, problem)) return fail("'" + command.labelsPath + "': " + problem);
  TruthImage truth;
  if (!readTruthImage(command.truthPath, truth)) {
    return fail("cannot read '" + command.truthPath + "' as an 8- or 16-bit grey image");
  }
  if (labels.width != truth.width || labels.height != truth.height) {
    return fail("the labels are " + sizeText(labels.width, labels.height) + " but the ground truth is " +
                sizeText(truth.width, truth.height));
  }
  const DisparityScore score = scoreDisparity(labels, truth, command.scale, command.border);
  if (score.knownPixels == 0) return fail("the ground truth has no known pixel inside the border");
  char line[160];
  std::snprintf(line, sizeof line, "bad pixels (|error| > 1): %.4f (%lld of %lld)\n",
                static_cast<double>(score.badPixels) / static_cast<double>(score.knownPixels),
                static_cast<long long>(score.badPixels), static_cast<long long>(score.knownPixels));
  std::cout << line;
  std::snprintf(line, sizeof line, "mean absolute error: %.3f\n", score.meanAbsoluteError);
  std::cout << line << std::flush;
  return 0;
}

}  // namespace quillmar

#pragma once
// The four subcommands of quillmar-costs, each run from its parsed options.
// Each returns the exit status: 0 on success, 1 after printing the problem
// on standard error.
#include <cstdint>
#include <string>
#include <vector>

#include "costs/edge_bounds.h"
#include "costs/grey_image.h"
#include "costs/matching_cost.h"
#include "costs/settings_writer.h"

namespace quillmar {

struct StereoCommand {
  std::string leftPath;
  std::string rightPath;
  std::string outFolder;
  StereoCostOptions costs;
  bool bounds = true;  // also write a boundary table from the left image's edges
  EdgeBoundOptions edges;
};

struct RestoreCommand {
  std::string imagePath;
  std::string outFolder;
  RestoreCostOptions costs;
};

struct SyntheticCommand {
  int width = 0;
  int height = 0;
  int labelCount = 16;
  std::uint64_t seed = 1;
  std::string outFolder;
};

struct ScoreCommand {
  std::string labelsPath;
  std::string truthPath;
  double scale = 1.0;
  int border = 0;
  int minDisparity = 0;        // label l stands for disparity minDisparity + l
  std::string errorMapPath;    // picture of the bad pixels, when not empty
  std::string leftPath;        // the image under the error map, when not empty
};

struct RenderCommand {
  std::string labelsPath;
  std::string outPath;
  int labelCount = 0;  // labels run 0..labelCount - 1
  bool colour = false;
};

// Write whole tables; false when the file cannot be written.
bool writeStereoTable(const std::string& path, const StereoMatcher& matcher);
// One strength per line.
bool writeBoundTable(const std::string& path, const std::vector<float>& bounds);
bool writeRestoreTable(const std::string& path, const GreyImage& image, const RestoreCostOptions& costs);

// The settings written next to a stereo table: smoothness in proportion to
// the largest data cost S * T; withBounds names the boundary table.
ProblemSettings stereoSettings(int width, int height, const StereoCostOptions& costs, bool withBounds);

// The settings written next to a restoration table.
ProblemSettings restoreSettings(int width, int height, const RestoreCostOptions& costs);

int runStereo(const StereoCommand& command);
int runRestore(const RestoreCommand& command);
int runSynthetic(const SyntheticCommand& command);
int runScore(const ScoreCommand& command);
int runRender(const RenderCommand& command);

}  // namespace quillmar

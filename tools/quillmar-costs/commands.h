#pragma once
// The subcommands of quillmar-costs (stereo, disparity, restore, synthetic,
// score and render), each run from its parsed options.
// Each returns the exit status: 0 on success, 1 after printing the problem
// on standard error.
#include <cstdint>
#include <string>
#include <vector>

#include "stereo/edge_bounds.h"
#include "io/grey_image.h"
#include "stereo/matching_cost.h"
#include "restoration/restoration.h"
#include "stereo/disparity.h"
#include "io/npy_table_writer.h"
#include "io/number_text.h"
#include "tools/quillmar-costs/problem_tables.h"
#include "settings/settings_writer.h"

namespace quillmar {

struct StereoCommand {
  std::string leftPath;
  std::string rightPath;
  std::string outFolder;
  StereoCostOptions costs;
  TableFormat format = TableFormat::text;
  bool bounds = true;  // also write a boundary table from the left image's edges
  EdgeBoundOptions edges;
};

// disparity: both views solved, checked against each other and filled. The
// command line fills the pipeline's own options (stereo/disparity.h),
// whose defaults are the command's.
struct DisparityCommand {
  std::string leftPath;
  std::string rightPath;
  std::string outFolder;
  DisparityOptions options;      // the costs, boundaries, solver and subpixel source
  bool unknownInfinity = false;  // the PFM holds +infinity where the map is filled, not confirmed
  // A point cloud of the confirmed pixels when calibrationPath is set or
  // focal and baseline are (cx, cy then the image's centre).
  std::string calibrationPath;
  double focal = 0.0;
  double baseline = 0.0;
  double doffs = 0.0;
};

struct RestoreCommand {
  std::string imagePath;
  std::string outFolder;
  RestoreCostOptions costs;  // weight or truncate 0: from the noise level
  float sigma = 0.0f;        // the noise level; 0: estimated from the image
  TableFormat format = TableFormat::text;
};

struct SyntheticCommand {
  int width = 0;
  int height = 0;
  int labelCount = 16;
  std::uint64_t seed = 1;
  std::string scene;         // a name of sceneNames(); empty: the boxes scene as always drawn
  bool imagesOnly = false;   // leave out the cost table and the settings
  std::string outFolder;
  TableFormat format = TableFormat::text;
};

struct ScoreCommand {
  std::string labelsPath;
  std::string truthPath;
  double scale = 1.0;
  int border = 0;
  int minDisparity = 0;        // label l stands for disparity minDisparity + l
  std::string errorMapPath;    // picture of the bad pixels, when not empty
  std::string leftPath;        // the image under the error map, when not empty
  std::string maskPath;        // score only the pixels nonzero in it, when not empty
  double estimateScale = 1.0;  // the factor of an estimate given as an image
};

struct RenderCommand {
  std::string labelsPath;
  std::string outPath;
  int labelCount = 0;  // labels run 0..labelCount - 1
  bool colour = false;
};

// The settings written next to a stereo table: smoothness in proportion to
// the largest data cost S * T; withBounds names the boundary table.
RunSettings stereoSettings(int width, int height, const StereoCostOptions& costs, bool withBounds);
// The comment line of those settings: what a label means.
std::string stereoComment(const StereoCostOptions& costs);

// Reads both images of a pair; false, with the problem said, when one
// cannot be read or their sizes differ.
bool readPair(const std::string& leftPath, const std::string& rightPath, StereoView& left, StereoView& right,
              std::string& problem);

// The settings written next to a restoration table.
RunSettings restoreSettings(int width, int height, const RestoreEnergy& energy);
std::string restoreComment(const RestoreEnergy& energy);

// Shared by the subcommands.
// Prints the problem on standard error; returns the exit status 1.
int fail(const std::string& message);
// False when the folder (and its parents) cannot be created.
bool makeFolder(const std::string& folder);
// Why makeFolder failed: the path is a file, or the system's reason.
std::string folderFailure(const std::string& folder);
// Prints "cannot write 'PATH': REASON" (the reason the last output that
// failed gave); returns the exit status 1.
int writeFailure(const std::string& path);
// Why a run that needs about bytes of working memory for a width x height
// problem of labelCount labels must not start: more than the memory this
// process may still use (see usableMemoryBytes; withPool: the run starts
// the worker pool, whose stacks count too); empty when it fits.
std::string memoryProblem(std::uint64_t bytes, int width, int height, int labelCount, bool withPool = false);
std::string inFolder(const std::string& folder, const std::string& name);
// Why the stereo costs and the smoothness they imply are out of range;
// empty when they are not.
std::string stereoRangeProblem(const StereoCostOptions& costs, bool bounds);

int runStereo(const StereoCommand& command);
int runDisparity(const DisparityCommand& command);
int runRestore(const RestoreCommand& command);
int runSynthetic(const SyntheticCommand& command);
int runScore(const ScoreCommand& command);
int runRender(const RenderCommand& command);

}  // namespace quillmar

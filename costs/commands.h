#pragma once
// The four subcommands of quillmar-costs, each run from its parsed options.
// Each returns the exit status: 0 on success, 1 after printing the problem
// on standard error.
#include <cstdint>
#include <string>

#include "costs/grey_image.h"
#include "costs/matching_cost.h"
#include "costs/npy_table_writer.h"
#include "costs/settings_writer.h"

namespace quillmar {

struct StereoCommand {
  std::string leftPath;
  std::string rightPath;
  std::string outFolder;
  StereoCostOptions costs;
  TableFormat format = TableFormat::text;
};

struct RestoreCommand {
  std::string imagePath;
  std::string outFolder;
  RestoreCostOptions costs;
  TableFormat format = TableFormat::text;
};

struct SyntheticCommand {
  int width = 0;
  int height = 0;
  int labelCount = 16;
  std::uint64_t seed = 1;
  std::string outFolder;
  TableFormat format = TableFormat::text;
};

struct ScoreCommand {
  std::string labelsPath;
  std::string truthPath;
  double scale = 1.0;
  int border = 0;
};

// Write whole tables, as text or as .npy; false when the file cannot be
// written.
bool writeStereoTable(const std::string& path, const GreyImage& left, const GreyImage& right,
                      const StereoCostOptions& costs, TableFormat format = TableFormat::text);
bool writeRestoreTable(const std::string& path, const GreyImage& image, const RestoreCostOptions& costs,
                       TableFormat format = TableFormat::text);

// The settings written next to a stereo table: smoothness in proportion to
// the largest data cost S * T.
ProblemSettings stereoSettings(int width, int height, const StereoCostOptions& costs);

// The settings written next to a restoration table.
ProblemSettings restoreSettings(int width, int height, const RestoreCostOptions& costs);

int runStereo(const StereoCommand& command);
int runRestore(const RestoreCommand& command);
int runSynthetic(const SyntheticCommand& command);
int runScore(const ScoreCommand& command);

}  // namespace quillmar

// quillmar-costs: turns images into data-cost tables and settings for
// quillmar, makes synthetic stereo problems, and scores disparity maps.
#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <iostream>
#include <string>

#include "costs/commands.h"

namespace {

using namespace quillmar;

// A finite number above zero that a float holds.
const CLI::Validator kPositive(
    [](std::string& text) {
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      const bool valid = end != text.c_str() && *end == '\0' && std::isfinite(value) && value > 0.0 &&
                         value <= std::numeric_limits<float>::max();
      return valid ? std::string() : "expected a positive number, not '" + text + "'";
    },
    "POSITIVE");

const CLI::Validator kWholeNumber(
    [](std::string& text) {
      std::uint64_t value = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      const bool valid = !text.empty() && error == std::errc() && end == text.data() + text.size();
      return valid ? std::string() : "expected a whole number from 0 to 18446744073709551615, not '" + text + "'";
    },
    "UINT");

// WxH with both sides in 8..8192: smaller grids leave no room for the scene.
bool parseSize(const std::string& text, int& width, int& height) {
  const std::size_t cross = text.find_first_of("xX");
  if (cross == std::string::npos) return false;
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto [afterWidth, widthError] = std::from_chars(begin, begin + cross, width);
  auto [afterHeight, heightError] = std::from_chars(begin + cross + 1, end, height);
  return widthError == std::errc() && heightError == std::errc() && afterWidth == begin + cross &&
         afterHeight == end && width >= 8 && width <= 8192 && height >= 8 && height <= 8192;
}

const CLI::Validator kSize(
    [](std::string& text) {
      int width = 0, height = 0;
      return parseSize(text, width, height) ? std::string() : "expected WIDTHxHEIGHT, each 8 to 8192, as in 160x120";
    },
    "WxH");

// --format text|npy: the table as text (cost.txt) or as a NumPy array file
// (cost.npy); the settings name whichever is written.
void addFormatOption(CLI::App* command, TableFormat& format) {
  command->add_option_function<std::string>(
             "--format", [&format](const std::string& name) { format = name == "npy" ? TableFormat::npy : TableFormat::text; },
             "table format: text (cost.txt) or npy (cost.npy, float32 H x W x L)")
      ->check(CLI::IsMember({"text", "npy"}))
      ->default_str("text");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Makes data-cost tables and a ready Quillmar.ini for quillmar, and scores its disparity maps.",
              "quillmar-costs"};

  StereoCommand stereo;
  CLI::App* stereoApp = app.add_subcommand(
      "stereo", "Stereo matching costs from a rectified pair: label l means disparity l (the match of left "
                "pixel x is right pixel x - l)");
  stereoApp->add_option("LEFT", stereo.leftPath, "left image")->required()->check(CLI::ExistingFile);
  stereoApp->add_option("RIGHT", stereo.rightPath, "right image, same size")->required()->check(CLI::ExistingFile);
  stereoApp->add_option("--labels", stereo.costs.labelCount, "number of disparities L, 1 to 256")
      ->required()
      ->check(CLI::Range(1, 256));
  stereoApp->add_option("--truncate", stereo.costs.truncate, "T: grey differences above T cost S * T")
      ->capture_default_str()
      ->check(kPositive);
  stereoApp->add_option("--weight", stereo.costs.weight, "S: factor of every cost")
      ->capture_default_str()
      ->check(kPositive);
  stereoApp->add_flag("--bt", stereo.costs.birchfieldTomasi,
                      "Birchfield-Tomasi dissimilarity (insensitive to sampling) instead of |left - right|");
  stereoApp->add_option("--out", stereo.outFolder, "folder for cost.txt and Quillmar.ini, created if missing")
      ->required();
  addFormatOption(stereoApp, stereo.format);

  RestoreCommand restore;
  CLI::App* restoreApp = app.add_subcommand(
      "restore", "Restoration costs for a noisy grey image: label l means grey level l * 255 / (L - 1)");
  restoreApp->add_option("IMAGE", restore.imagePath, "noisy image (read as grey)")
      ->required()
      ->check(CLI::ExistingFile);
  restoreApp->add_option("--labels", restore.costs.labelCount, "number of grey levels L, 2 to 256")
      ->required()
      ->check(CLI::Range(2, 256));
  restoreApp->add_option("--truncate", restore.costs.truncate, "T: squared grey differences above T cost S * T")
      ->capture_default_str()
      ->check(kPositive);
  restoreApp->add_option("--weight", restore.costs.weight, "S: factor of every cost")
      ->capture_default_str()
      ->check(kPositive);
  restoreApp->add_option("--out", restore.outFolder, "folder for cost.txt and Quillmar.ini, created if missing")
      ->required();
  addFormatOption(restoreApp, restore.format);

  SyntheticCommand synthetic;
  std::string sizeText;
  CLI::App* syntheticApp = app.add_subcommand(
      "synthetic", "A random-dot stereo pair of a slanted plane and two boxes, with its ground truth, cost "
                   "table and settings");
  syntheticApp->add_option("--size", sizeText, "image size, as in 160x120")->required()->check(kSize);
  syntheticApp->add_option("--labels", synthetic.labelCount, "number of disparities L, 2 to 256")
      ->required()
      ->check(CLI::Range(2, 256));
  syntheticApp->add_option("--seed", synthetic.seed, "the same seed gives the same images")
      ->capture_default_str()
      ->check(kWholeNumber);
  syntheticApp->add_option("--out", synthetic.outFolder,
                           "folder for left.png, right.png, truth.png, cost.txt and Quillmar.ini, created if "
                           "missing")
      ->required();
  addFormatOption(syntheticApp, synthetic.format);

  ScoreCommand score;
  CLI::App* scoreApp = app.add_subcommand(
      "score", "Compares quillmar's labels with a ground-truth disparity image (0 = unknown) and prints the "
               "fraction of bad pixels (|error| > 1) and the mean absolute error over the known pixels");
  scoreApp->add_option("LABELS", score.labelsPath, "labels text file written by quillmar")
      ->required()
      ->check(CLI::ExistingFile);
  scoreApp->add_option("GROUND_TRUTH", score.truthPath, "8- or 16-bit image holding disparity x K")
      ->required()
      ->check(CLI::ExistingFile);
  scoreApp->add_option("--scale", score.scale, "K, the factor of the ground-truth values")
      ->capture_default_str()
      ->check(kPositive);
  scoreApp->add_option("--ignore-border", score.border, "leave out B pixels at every edge")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);

  // CLI11 reports bad arguments by throwing; app.exit prints the message
  // and gives the exit status.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error);
  }

  if (stereoApp->parsed()) return runStereo(stereo);
  if (restoreApp->parsed()) return runRestore(restore);
  if (syntheticApp->parsed()) {
    parseSize(sizeText, synthetic.width, synthetic.height);
    return runSynthetic(synthetic);
  }
  if (scoreApp->parsed()) return runScore(score);
  std::cerr << "quillmar-costs: a subcommand is required: stereo, restore, synthetic or score\n"
            << "Run with --help for more information." << std::endl;
  return 1;
}

// quillmar-costs: turns images into data-cost tables and settings for
// quillmar, makes synthetic stereo problems, and scores disparity maps.
#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <iostream>
#include <sstream>
#include <string>

#include "costs/commands.h"
#include "costs/synthetic_scene.h"

namespace {

using namespace quillmar;

// A finite number above zero that a float holds.
const CLI::Validator kPositive(
    [](std::string& text) {
      // strtod reads as far as it can, so the end pointer must have moved and must stand on the
      // closing zero: "12abc" and an empty text both fail. "inf" and "nan" are numbers to strtod
      // and are turned down by isfinite; 1e39 is finite as a double but above the largest float.
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      const bool valid = end != text.c_str() && *end == '\0' && std::isfinite(value) && value > 0.0 &&
                         value <= std::numeric_limits<float>::max();
      return valid ? std::string() : "expected a positive number, not '" + text + "'";
    },
    "POSITIVE");

// Stream formatting drops trailing zeros, so 2.5 appears in the help as "2.5", where
// std::to_string would give "2.500000".
std::string costText(float value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

const CLI::Validator kWholeNumber(
    [](std::string& text) {
      // Parsing into an unsigned type turns down a minus sign, and a value one above the maximum
      // comes back as an out-of-range error instead of wrapping round to 0. The end test refuses
      // trailing characters, as in "12x".
      std::uint64_t value = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      const bool valid = !text.empty() && error == std::errc() && end == text.data() + text.size();
      return valid ? std::string() : "expected a whole number from 0 to 18446744073709551615, not '" + text + "'";
    },
    "UINT");

// WxH with both sides in 8..8192: smaller grids leave no room for the scene.
bool parseSize(const std::string& text, int& width, int& height) {
  // Splits at the first x of either case. In "160x120x3" the height part is then "120x3", which
  // stops before the end and fails. With "160x" the height part is empty, which from_chars reports
  // as an error.
  const std::size_t cross = text.find_first_of("xX");
  if (cross == std::string::npos) return false;
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto [afterWidth, widthError] = std::from_chars(begin, begin + cross, width);
  auto [afterHeight, heightError] = std::from_chars(begin + cross + 1, end, height);
  // Both numbers must fill their part completely, so spaces around the x are refused. The outputs
  // may already be overwritten when this is false; use them only after true.
  return widthError == std::errc() && heightError == std::errc() && afterWidth == begin + cross &&
         afterHeight == end && width >= 8 && width <= 8192 && height >= 8 && height <= 8192;
}

const CLI::Validator kSize(
    [](std::string& text) {
      // The validator only judges the text and drops the numbers; main parses the same text again
      // to keep them.
      int width = 0, height = 0;
      return parseSize(text, width, height) ? std::string() : "expected WIDTHxHEIGHT, each 8 to 8192, as in 160x120";
    },
    "WxH");

std::map<std::string, StereoCostKind> costKinds() {
  // The keys are in lower case; the option that uses this map ignores case, so "ADCensus" is found
  // as well.
  return {{"adcensus", StereoCostKind::adCensus}, {"ad", StereoCostKind::absoluteDifference}};
}

// The cost options that stereo and disparity share. The pair, --labels and
// the cost itself.
void addStereoCostOptions(CLI::App* command, StereoCommand& stereo) {
  // The options write straight into the caller's struct while the command line is parsed, so that
  // struct must live until parsing is over. Run settleStereoCostOptions afterwards to complete the
  // values that depend on one another.
  StereoCostOptions& costs = stereo.costs;
  command->add_option("LEFT", stereo.leftPath, "left image (grey or colour)")->required()->check(CLI::ExistingFile);
  command->add_option("RIGHT", stereo.rightPath, "right image, same size")->required()->check(CLI::ExistingFile);
  command->add_option("--labels", costs.labelCount, "number of disparities L, 1 to 256")
      ->required()
      ->check(CLI::Range(1, 256));
  command->add_option("--min-disparity", costs.minDisparity, "M, the disparity of label 0")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  // The transformer replaces the name by its enum value before it is stored. default_str only sets
  // what the help shows; the value used without the option is the one costs.kind already holds.
  command->add_option("--cost", costs.kind,
                      "adcensus: colour difference blended with a census comparison, pixels that the two "
                      "views do not confirm leaning to the background beside them; ad: grey difference alone")
      ->transform(CLI::CheckedTransformer(costKinds(), CLI::ignore_case))
      ->default_str("adcensus");
  // No default is captured here, because it depends on --cost, which may come later on the command
  // line. settleStereoCostOptions fills it in, and the help names both values.
  command->add_option("--truncate", costs.truncate,
                      "T: differences above T cost S * T (default " + costText(kAdCensusTruncate) +
                          " for adcensus, " + costText(kDifferenceTruncate) + " for ad)")
      ->check(kPositive);
  command->add_option("--weight", costs.weight, "S: factor of every cost")
      ->capture_default_str()
      ->check(kPositive);
  command->add_option("--census-window", costs.censusWindow, "side of the census window: 3, 5 or 7 (adcensus)")
      ->capture_default_str()
      ->check(CLI::IsMember({3, 5, 7}));
  command->add_flag("--bt", costs.birchfieldTomasi,
                    "with --cost ad: Birchfield-Tomasi dissimilarity (insensitive to sampling) instead of "
                    "|left - right|");
  // The exclamation mark makes --no-bounds the negative form of the same flag, storing false in
  // stereo.bounds.
  command->add_flag("--bounds,!--no-bounds", stereo.bounds,
                    "boundary strengths from the left image's edges (on unless --no-bounds)");
}

// --truncate's default follows the cost; --bt belongs to the plain cost.
bool settleStereoCostOptions(CLI::App* command, StereoCostOptions& costs) {
  // --bt alone switches the cost to the plain difference. Only an explicit --cost that names
  // something else is a contradiction, which is why the option is counted and not just its value
  // compared.
  if (costs.birchfieldTomasi) {
    if (command->count("--cost") > 0 && costs.kind != StereoCostKind::absoluteDifference) {
      std::cerr << "quillmar-costs: --bt needs --cost ad" << std::endl;
      return false;
    }
    costs.kind = StereoCostKind::absoluteDifference;
  }
  // Must follow the --bt step, which can change the kind: --bt without --truncate has to get the
  // plain cost's default, not the census one. A --truncate given by the user is left as it is.
  if (command->count("--truncate") == 0) {
    costs.truncate = costs.kind == StereoCostKind::adCensus ? kAdCensusTruncate : kDifferenceTruncate;
  }
  // Each option passes its own range check, but the sum can still be too large: 65535 with 1 label
  // ends at 65535 and passes, with 2 labels it ends at 65536 and is refused.
  if (costs.minDisparity + costs.labelCount - 1 > 65535) {
    std::cerr << "quillmar-costs: --min-disparity plus --labels reach beyond disparity 65535" << std::endl;
    return false;
  }
  return true;
}

// --format text|npy: the table as text (cost.txt) or as a NumPy array file
// (cost.npy); the settings name whichever is written.
void addFormatOption(CLI::App* command, TableFormat& format) {
  // The callback runs only when the option is given, so without it format keeps the value it came
  // with. It holds a reference, so format must outlive the parsing. IsMember limits the names to
  // two, which lets everything but "npy" mean text.
  command->add_option_function<std::string>(
             "--format", [&format](const std::string& name) { format = name == "npy" ? TableFormat::npy : TableFormat::text; },
             "table format: text (cost.txt) or npy (cost.npy, float32 H x W x L)")
      ->check(CLI::IsMember({"text", "npy"}))
      ->default_str("text");
}

}  // namespace

// Each subcommand has its own struct that its options fill in. Nothing is read or computed until
// the whole command line has been accepted; then the parsed subcommand's struct goes to its run
// function, whose result becomes the exit status.
int main(int argc, char** argv) {
  CLI::App app{"Makes data-cost tables and a ready Quillmar.ini for quillmar, and scores its disparity maps.",
              "quillmar-costs"};

  StereoCommand stereo;
  CLI::App* stereoApp = app.add_subcommand(
      "stereo", "Stereo matching costs from a rectified pair: label l means disparity M + l (the match of left "
                "pixel x is right pixel x - M - l)");
  addStereoCostOptions(stereoApp, stereo);
  stereoApp->add_option("--out", stereo.outFolder,
                        "folder for cost.txt (or cost.npy), bound.txt and Quillmar.ini, created if missing")
      ->required();
  addFormatOption(stereoApp, stereo.format);

  DisparityCommand disparity;
  CLI::App* disparityApp = app.add_subcommand(
      "disparity", "A disparity map in one command: costs of both views, both solved, checked against each "
                   "other, the pixels hidden in one view filled from the background, and the map written as "
                   "labels.txt, disparity.png, disparity-color.png and disparity.pfm");
  // The disparity command carries a whole StereoCommand, so the paths, the cost options and the
  // output folder are declared and settled by the same code as for stereo.
  addStereoCostOptions(disparityApp, disparity.stereo);
  disparityApp->add_option("--out", disparity.stereo.outFolder, "folder for the files, created if missing")
      ->required();
  disparityApp->add_option("--subpixel", disparity.subpixel,
                           "what places the PFM's disparities between whole ones: costs (the matching costs "
                           "around the winner), beliefs (the solver's), none (whole disparities)")
      ->transform(CLI::CheckedTransformer(std::map<std::string, SubpixelSource>{{"costs", SubpixelSource::costs},
                                                                                {"beliefs", SubpixelSource::beliefs},
                                                                                {"none", SubpixelSource::none}},
                                          CLI::ignore_case))
      ->default_str("costs");
  // As in addFormatOption, the callback runs only for an option that is given; otherwise the
  // member keeps its initial value, whatever default_str says. Keep the two in step when changing
  // a default.
  disparityApp->add_option_function<std::string>(
                  "--solver", [&disparity](const std::string& value) { disparity.compactSolver = value == "compact"; },
                  "compact: whole-number costs and byte messages, both views in one workspace; float: the "
                  "library's float solver (as solveLabels)")
      ->check(CLI::IsMember({"compact", "float"}))
      ->default_str("compact");
  disparityApp->add_option_function<std::string>(
                  "--unknown", [&disparity](const std::string& value) { disparity.unknownInfinity = value == "inf"; },
                  "fill: the PFM holds the filled guesses; inf: +infinity where valid.png is 0 (Middlebury's "
                  "unknown)")
      ->check(CLI::IsMember({"fill", "inf"}))
      ->default_str("fill");
  CLI::Option* calib = disparityApp->add_option(
      "--calib", disparity.calibrationPath,
      "Middlebury calib.txt (cam0=[f 0 cx; 0 f cy; 0 0 1], doffs=, baseline=): also write cloud.ply");
  calib->check(CLI::ExistingFile);
  CLI::Option* focal =
      disparityApp->add_option("--focal", disparity.focal, "f in pixels, instead of --calib (cx, cy: the centre)")
          ->check(kPositive);
  CLI::Option* baseline =
      disparityApp->add_option("--baseline", disparity.baseline, "the cameras' distance, with --focal")
          ->check(kPositive);
  CLI::Option* doffs = disparityApp->add_option("--doffs", disparity.doffs, "added to every disparity, with --focal");
  // The camera comes either from a calibration file or from --focal with --baseline, never from
  // both. --doffs and --baseline reach the exclusion through --focal: each needs it, and it rules
  // out --calib.
  focal->needs(baseline)->excludes(calib);
  baseline->needs(focal);
  doffs->needs(focal);

  RestoreCommand restore;
  CLI::App* restoreApp = app.add_subcommand(
      "restore", "Restoration costs for a noisy grey image: label l means grey level l * 255 / (L - 1)");
  restoreApp->add_option("IMAGE", restore.imagePath, "noisy image (read as grey)")
      ->required()
      ->check(CLI::ExistingFile);
  // Two levels are the least, because the grey level divides by L - 1. With L = 2 the labels mean
  // 0 and 255; with L = 16 label 1 means 17.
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
  // The size is kept as text here, checked by kSize, and turned into two numbers after parsing.
  syntheticApp->add_option("--size", sizeText, "image size, as in 160x120")->required()->check(kSize);
  syntheticApp->add_option("--labels", synthetic.labelCount, "number of disparities L, 2 to 256")
      ->required()
      ->check(CLI::Range(2, 256));
  syntheticApp->add_option("--seed", synthetic.seed, "the same seed gives the same images")
      ->capture_default_str()
      ->check(kWholeNumber);
  // The accepted names come from sceneNames(), while the help text lists them by hand, so a new
  // scene needs a change in both places.
  syntheticApp->add_option("--scene", synthetic.scene,
                           "another scene, with blurred texture, noise, truth at every pixel and truth.pfm: "
                           "boxes, untextured (large flat areas), slanted (slanted planes), thin (bars of 2 to 6 "
                           "pixels), border (a near plane across the left border)")
      ->check(CLI::IsMember(sceneNames()));
  syntheticApp->add_flag("--images-only", synthetic.imagesOnly, "write the images and the truth, no cost table");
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
  // Truth values are divided by this factor, so zero must not get through.
  scoreApp->add_option("--scale", score.scale, "K, the factor of the ground-truth values")
      ->capture_default_str()
      ->check(kPositive);
  // scoreDisparity starts its loops at this value without checking it, so a negative one would
  // index before the first pixel. A border of half the image or more leaves no pixel to score.
  scoreApp->add_option("--ignore-border", score.border, "leave out B pixels at every edge")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  // The same range as in addStereoCostOptions, so a value accepted when the table was made is
  // accepted here too.
  scoreApp->add_option("--min-disparity", score.minDisparity,
                       "M: label l stands for disparity M + l (as made by stereo --min-disparity M)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  scoreApp->add_option("--error-map", score.errorMapPath,
                       "also write a picture of the bad pixels (red) over the left image");
  scoreApp->add_option("--left", score.leftPath, "the left image, drawn under the error map")
      ->check(CLI::ExistingFile);

  RenderCommand render;
  CLI::App* renderApp = app.add_subcommand(
      "render", "Draws a label text file the way disparity maps are usually shown: near bright (label x "
                "255 div (L - 1)) or, with --color, a colour map with near warm");
  renderApp->add_option("LABELS", render.labelsPath, "labels text file (quillmar's or disparity's)")
      ->required()
      ->check(CLI::ExistingFile);
  renderApp->add_option("--labels", render.labelCount, "labels run from 0 to L - 1, 1 to 65536")
      ->required()
      ->check(CLI::Range(1, 65536));
  renderApp->add_option("--out", render.outPath, "image to write; the extension picks the format")->required();
  renderApp->add_flag("--color,--colour", render.colour, "a colour map instead of grey");

  // CLI11 reports bad arguments by throwing; app.exit prints the message
  // and gives the exit status.
  try {
    // --help arrives here as an exception as well; app.exit prints the help for it and returns 0,
    // and a nonzero status for real errors.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error);
  }

  if (stereoApp->parsed()) {
    // Only possible after parsing, since it asks which options were given. It prints its own
    // message, so the status is all that is left to return.
    if (!settleStereoCostOptions(stereoApp, stereo.costs)) return 1;
    return runStereo(stereo);
  }
  if (disparityApp->parsed()) {
    if (!settleStereoCostOptions(disparityApp, disparity.stereo.costs)) return 1;
    return runDisparity(disparity);
  }
  if (restoreApp->parsed()) return runRestore(restore);
  if (syntheticApp->parsed()) {
    // The result needs no test: kSize has already accepted this very text with the same function.
    parseSize(sizeText, synthetic.width, synthetic.height);
    return runSynthetic(synthetic);
  }
  if (scoreApp->parsed()) return runScore(score);
  if (renderApp->parsed()) return runRender(render);
  // Parsing accepts a command line without a subcommand, so that case ends here with a message and
  // status 1.
  std::cerr << "quillmar-costs: a subcommand is required: stereo, disparity, restore, synthetic, score or render\n"
            << "Run with --help for more information." << std::endl;
  return 1;
}

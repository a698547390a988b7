// quillmar-costs: turns images into data-cost tables and settings for
// quillmar, makes synthetic stereo problems, and scores disparity maps.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <initializer_list>
#include <map>
#include <iostream>
#include <string>
#include <string_view>

#include <csignal>
#include <new>
#include <utility>
#include <vector>

#include "settings/settings_keys.h"
#include "tools/quillmar-costs/commands.h"
#include "io/same_file.h"
#include "tools/quillmar-costs/denoise_command.h"
#include "restoration/restoration.h"
#include "evaluation/synthetic_scene.h"
#include "solver/belief_solver.h"

namespace {

using namespace quillmar;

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

// A check that the help shows as the choices in words (type_name), not as
// CLI11's own description of the check.
template <class Check>
Check shownAsWords(Check check) {
  check.description("");
  return check;
}

// A flag's default, in words, for the end of its description.
std::string byDefault(bool on) { return on ? " (default: on)" : " (default: off)"; }

// The lines that end a subcommand's --help: what a first run looks like.
void addExamples(CLI::App* command, std::initializer_list<const char*> lines) {
  std::string text = "Examples:\n";
  for (const char* line : lines) text += std::string("  ") + line + "\n";
  command->footer(text);
}

std::map<std::string, StereoCostKind> costKinds() {
  std::map<std::string, StereoCostKind> kinds;
  for (const StereoCostEntry& cost : stereoCosts()) kinds[cost.name] = cost.kind;
  return kinds;
}

// "adcensus|ad": the costs --cost takes.
std::string costChoices() {
  std::string text;
  for (const StereoCostEntry& cost : stereoCosts()) text += (text.empty() ? "" : "|") + std::string(cost.name);
  return text;
}

// Each cost's default truncation, of stereo or of disparity.
float defaultTruncate(const StereoCostEntry& cost, bool disparity) {
  return disparity ? cost.disparityTruncate : cost.truncate;
}

// "12 for adcensus, 20 for ad": each cost's default truncation.
std::string truncateDefaults(bool disparity) {
  std::string text;
  for (const StereoCostEntry& cost : stereoCosts())
    text += (text.empty() ? "" : ", ") + costText(defaultTruncate(cost, disparity)) + " for " + cost.name;
  return text;
}

// The cost options that stereo and disparity share, filled into the
// records the pipeline takes: the pair, --labels, the cost itself and the
// boundaries. CLI11 reads the types and says which single value is out of
// its range (the ranges are those that validate checks); validate checks
// the values together once they are parsed.
void addStereoCostOptions(CLI::App* command, std::string& leftPath, std::string& rightPath, StereoCostOptions& costs,
                          bool& bounds, bool disparity) {
  command->add_option("LEFT", leftPath, "left image (grey or colour)")->required()->check(CLI::ExistingFile);
  command->add_option("RIGHT", rightPath, "right image, same size")->required()->check(CLI::ExistingFile);
  // disparity narrows ranges above kMaxLabels (see --range-solve).
  const int mostLabels = disparity ? kMaxDisparityLabels : kMaxLabels;
  command->add_option("--labels", costs.labelCount, "number of disparities L, 1 to " + std::to_string(mostLabels))
      ->required()
      ->check(CLI::Range(1, mostLabels));
  // disparity takes ranges below 0 (verged cameras); stereo's table has
  // label l at disparity M + l for the console tool, from 0.
  command->add_option("--min-disparity", costs.minDisparity,
                      disparity ? "M, the disparity of label 0 (below 0 for verged cameras)" : "M, the disparity of label 0")
      ->capture_default_str()
      ->check(CLI::Range(disparity ? -kLargestDisparity : 0, kLargestDisparity));
  command->add_option("--cost", costs.kind,
                      "adcensus: colour difference blended with a census comparison, pixels that the two "
                      "views do not confirm leaning to the background beside them; ad: grey difference alone")
      ->transform(shownAsWords(CLI::CheckedTransformer(costKinds(), CLI::ignore_case)))
      ->type_name(costChoices())
      ->default_str(stereoCost(StereoCostOptions{}.kind).name);
  command->add_option("--truncate", costs.truncate,
                      "T: differences above T cost S * T (default " + truncateDefaults(disparity) + ")")
      ->check(kPositive);
  command->add_option("--weight", costs.weight, "S: factor of every cost")
      ->capture_default_str()
      ->check(kPositive);
  command->add_option("--census-window", costs.censusWindow, "side of the census window: 3, 5 or 7 (adcensus)")
      ->capture_default_str()
      ->check(shownAsWords(CLI::IsMember(std::vector<int>(std::begin(kCensusWindows), std::end(kCensusWindows)))))
      ->type_name("3|5|7");
  command->add_flag("--bt", costs.birchfieldTomasi,
                    "with --cost ad: Birchfield-Tomasi dissimilarity (insensitive to sampling) instead of "
                    "|left - right|" + byDefault(costs.birchfieldTomasi));
  // Two flags rather than CLI11's --bounds,!--no-bounds, whose help shows
  // the negation as "{false}"; the one given last wins, as there.
  command->add_flag_callback("--bounds", [&bounds] { bounds = true; },
                             "boundary strengths from the left image's edges" + byDefault(bounds))
      ->trigger_on_parse();
  command->add_flag_callback("--no-bounds", [&bounds] { bounds = false; },
                             "no boundary strengths: messages cross every edge at full strength")
      ->trigger_on_parse();
}

// A fault of validate in the words of the command line: each word that
// names a field becomes the option that sets it.
std::string optionFault(const std::string& fault) {
  static const std::pair<std::string_view, std::string_view> kOptionOf[] = {
      {"labels", "--labels"},     {"minDisparity", "--min-disparity"}, {"truncate", "--truncate"},
      {"weight", "--weight"},     {"censusWindow", "--census-window"}, {"levels", "--levels"},
      {"sigma", "--sigma"},       {"iterations", "--iterations"},      {"tolerance", "--tolerance"},
      {"medianWindow", "--median-window"},
  };
  std::string text;
  for (std::size_t at = 0; at < fault.size();) {
    std::size_t end = at;
    while (end < fault.size() && std::isalnum(static_cast<unsigned char>(fault[end]))) ++end;
    if (end == at) {
      text += fault[at++];
      continue;
    }
    const std::string_view word = std::string_view(fault).substr(at, end - at);
    const auto named = std::find_if(std::begin(kOptionOf), std::end(kOptionOf),
                                    [&](const auto& pair) { return pair.first == word; });
    text += named == std::end(kOptionOf) ? word : named->second;
    at = end;
  }
  return text;
}

// Prints the fault of validate, if any; true when there is none.
bool validOptions(const std::string& fault) {
  if (fault.empty()) return true;
  std::cerr << "quillmar-costs: " << optionFault(fault) << std::endl;
  return false;
}

// --truncate's default follows the cost; --bt belongs to the plain cost.
// Then the costs are checked together.
bool settleStereoCostOptions(CLI::App* command, StereoCostOptions& costs, bool disparity) {
  if (costs.birchfieldTomasi) {
    if (command->count("--cost") > 0 && costs.kind != StereoCostKind::absoluteDifference) {
      std::cerr << "quillmar-costs: --bt needs --cost ad" << std::endl;
      return false;
    }
    costs.kind = StereoCostKind::absoluteDifference;
  }
  if (command->count("--truncate") == 0) costs.truncate = defaultTruncate(stereoCost(costs.kind), disparity);
  // disparity solves a range below 0 as the range from 0 on wider views,
  // and one above kMaxLabels narrowed: validate of its options checks
  // those next.
  StereoCostOptions checked = costs;
  if (disparity) {
    checked.minDisparity = std::max(checked.minDisparity, 0);
    checked.labelCount = std::min(checked.labelCount, kMaxLabels);
  }
  return validOptions(validate(checked));
}

// --format text|npy: the table as text (cost.txt) or as a NumPy array file
// (cost.npy); the settings name whichever is written.
void addFormatOption(CLI::App* command, TableFormat& format) {
  command->add_option_function<std::string>(
             "--format", [&format](const std::string& name) { format = name == "npy" ? TableFormat::npy : TableFormat::text; },
             "table format: text (cost.txt) or npy (cost.npy, float32 H x W x L)")
      ->check(shownAsWords(CLI::IsMember({"text", "npy"})))
      ->type_name("text|npy")
      ->default_str("text");
}

// A path the run reads, with what it is.
using NamedPath = std::pair<std::string, std::string>;

// Refuses, before anything is written, an output that is one of the run's
// inputs (the same file, or the same resolved path where neither exists
// yet): the input would be replaced by what is made from it.
bool outputsSpareInputs(const std::vector<NamedPath>& inputs, const std::vector<std::string>& outputs) {
  for (const std::string& output : outputs) {
    for (const auto& [input, what] : inputs) {
      if (sameFile(output, input)) {
        std::cerr << "quillmar-costs: will not write '" << output << "': it is " << what
                  << " the run reads; nothing was written" << std::endl;
        return false;
      }
    }
  }
  return true;
}

std::vector<std::string> inFolderAll(const std::string& folder, const std::vector<std::string>& names) {
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back(inFolder(folder, name));
  return paths;
}

std::vector<std::string> problemFiles(const std::string& folder, TableFormat format, bool bounds) {
  std::vector<std::string> names{costFileName(format), kSettingsFileName};
  if (bounds) names.push_back(kBoundFileName);
  return inFolderAll(folder, names);
}

int dispatch(int argc, char** argv);

// Edits (insertions, deletions, replacements) from one name to another.
std::size_t editDistance(std::string_view from, std::string_view to) {
  std::vector<std::size_t> row(to.size() + 1);
  for (std::size_t j = 0; j <= to.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= from.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= to.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (from[i - 1] == to[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[to.size()];
}

// The valid name a typo most likely meant: the one a third of its letters
// (at least two) or fewer edits away, or the only one it begins; empty
// when none is near.
std::string nearestName(const std::string& typed, const std::vector<std::string>& names) {
  std::string nearest;
  std::size_t least = std::max<std::size_t>(2, typed.size() / 3) + 1;
  for (const std::string& name : names) {
    const std::size_t distance = editDistance(typed, name);
    if (distance < least) {
      least = distance;
      nearest = name;
    }
  }
  if (!nearest.empty()) return nearest;
  std::vector<std::string> extended;
  for (const std::string& name : names)
    if (typed.size() >= 3 && name.rfind(typed, 0) == 0) extended.push_back(name);
  return extended.size() == 1 ? extended.front() : std::string();
}

std::string didYouMean(const std::string& nearest) {
  return nearest.empty() ? std::string() : ": did you mean '" + nearest + "'?";
}

// The long flags a command takes, with their dashes.
std::vector<std::string> flagsOf(const CLI::App& command) {
  std::vector<std::string> flags;
  for (const CLI::Option* option : command.get_options())
    for (const std::string& name : option->get_lnames()) flags.push_back("--" + name);
  return flags;
}

// An unknown subcommand or flag, named with the nearest valid one, before
// CLI11 would report it as an argument not expected, or report a required
// option missing when its name was mistyped ("--label 60"). Empty when the
// command line names only what exists.
std::string unknownName(const CLI::App& app, int argc, char** argv) {
  std::vector<std::string> subcommands;
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
    subcommands.push_back(command->get_name());
  const CLI::App* command = &app;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") break;
    if (argument.rfind("--", 0) == 0) {
      const std::string flag = argument.substr(0, argument.find('='));
      const std::vector<std::string> flags = flagsOf(*command);
      if (std::find(flags.begin(), flags.end(), flag) == flags.end())
        return "unknown option '" + flag + "'" + (command == &app ? "" : " of " + command->get_name()) +
               didYouMean(nearestName(flag, flags));
      continue;
    }
    // The first word that is no flag's value names the subcommand.
    if (command != &app || argument.empty() || argument[0] == '-') continue;
    if (std::find(subcommands.begin(), subcommands.end(), argument) == subcommands.end()) {
      const std::string nearest = nearestName(argument, subcommands);
      if (!nearest.empty()) return "unknown subcommand '" + argument + "'" + didYouMean(nearest);
      std::string all;
      for (std::size_t n = 0; n < subcommands.size(); ++n)
        all += (n == 0 ? "" : n + 1 == subcommands.size() ? " or " : ", ") + subcommands[n];
      return "unknown subcommand '" + argument + "': the subcommands are " + all;
    }
    command = app.get_subcommand(argument);
  }
  return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output (quillmar-costs ... | head) must not end the
  // run before its files are written, as with quillmar.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return dispatch(argc, argv);
  } catch (const std::bad_alloc&) {
    // Memory that runs out after the checks up front: every file is written
    // whole or not at all, and those written were named on standard output.
    return fail("not enough memory to finish; the files named above (if any) are whole, no other was written");
  }
}

namespace {

// Each subcommand has two halves: its options, added before the arguments
// are parsed, and what it checks and runs once they are.

CLI::App* addStereo(CLI::App& app, StereoCommand& stereo) {
  CLI::App* command = app.add_subcommand(
      "stereo", "Stereo matching costs from a rectified pair: label l means disparity M + l (the match of left "
                "pixel x is right pixel x - M - l)");
  addStereoCostOptions(command, stereo.leftPath, stereo.rightPath, stereo.costs, stereo.bounds, false);
  command->add_option("--out", stereo.outFolder,
                      "folder for cost.txt (or cost.npy), bound.txt and Quillmar.ini, created if missing")
      ->required();
  addFormatOption(command, stereo.format);
  addExamples(command, {"quillmar-costs stereo left.png right.png --labels 16 --out run && (cd run && quillmar)",
                        "quillmar-costs stereo left.png right.png --labels 60 --cost ad --format npy --out run"});
  return command;
}

int startStereo(CLI::App* command, StereoCommand& stereo) {
  if (!settleStereoCostOptions(command, stereo.costs, false)) return 1;
  if (!outputsSpareInputs({{stereo.leftPath, "the left image"}, {stereo.rightPath, "the right image"}},
                          problemFiles(stereo.outFolder, stereo.format, stereo.bounds)))
    return 1;
  return runStereo(stereo);
}

CLI::App* addDisparity(CLI::App& app, DisparityCommand& disparity) {
  CLI::App* command = app.add_subcommand(
      "disparity", "A disparity map in one command: costs of both views, both solved, checked against each "
                   "other, the pixels hidden in one view filled from the background, and the map written as "
                   "labels.txt, disparity.png, disparity-color.png and disparity.pfm");
  DisparityOptions& options = disparity.options;
  addStereoCostOptions(command, disparity.leftPath, disparity.rightPath, options.costs, options.bounds, true);
  // As quillmar.disparity's tolerance, median_window and threads; validate
  // checks the values, as it does the library's.
  command->add_option("--tolerance", options.tolerance, "left and right disparities this far apart still agree")
      ->capture_default_str();
  command->add_option("--median-window", options.medianWindow, "side of the median over the filled pixels")
      ->capture_default_str();
  command->add_option("--threads", options.threads, "worker threads; 0 means one per core")
      ->capture_default_str()
      ->check(CLI::Range(0, 256));
  command->add_option("--out", disparity.outFolder, "folder for the files, created if missing")->required();
  command
      ->add_option("--subpixel", options.subpixel,
                   "what places the PFM's disparities between whole ones: costs (the matching costs "
                   "around the winner), beliefs (the solver's), none (whole disparities)")
      ->transform(shownAsWords(CLI::CheckedTransformer(
          std::map<std::string, SubpixelSource>{
              {"costs", SubpixelSource::costs}, {"beliefs", SubpixelSource::beliefs}, {"none", SubpixelSource::none}},
          CLI::ignore_case)))
      ->type_name("costs|beliefs|none")
      ->default_str("costs");
  command
      ->add_option_function<std::string>(
          "--solver", [&options](const std::string& value) {
            options.solver = value == "compact" ? SolverBackend::compact : SolverBackend::fast;
          },
          "compact: whole-number costs and byte messages, both views in one workspace; float: the "
          "library's float solver (as solveLabels)")
      ->check(shownAsWords(CLI::IsMember({"compact", "float"})))
      ->type_name("compact|float")
      ->default_str("compact");
  command
      ->add_option_function<std::string>(
          "--range-solve",
          [&options](const std::string& value) {
            options.rangeSolve = value == "full" ? RangeSolve::full
                                 : value == "narrowed" ? RangeSolve::narrowed
                                                       : RangeSolve::automatic;
          },
          "full: every label on the full grid (at most " + std::to_string(kMaxLabels) +
              "); narrowed: the whole range on a coarser pair, then a band of labels per tile around what it "
              "found; auto: narrowed above " + std::to_string(kMaxLabels) +
              " labels or where the full solve would take more than " +
              std::to_string(kFullSolveBudget >> 30) + " GiB (1920 x 1080 at 128 labels and larger)")
      ->check(shownAsWords(CLI::IsMember({"auto", "full", "narrowed"})))
      ->type_name("auto|full|narrowed")
      ->default_str("auto");
  command
      ->add_option_function<std::string>(
          "--unknown", [&disparity](const std::string& value) { disparity.unknownInfinity = value == "inf"; },
          "fill: the PFM holds the filled guesses; inf: +infinity where valid.png is 0 (Middlebury's "
          "unknown)")
      ->check(shownAsWords(CLI::IsMember({"fill", "inf"})))
      ->type_name("fill|inf")
      ->default_str("fill");
  CLI::Option* calib = command->add_option(
      "--calib", disparity.calibrationPath,
      "Middlebury calib.txt (cam0=[f 0 cx; 0 f cy; 0 0 1], doffs=, baseline=): also write cloud.ply");
  calib->check(CLI::ExistingFile);
  CLI::Option* focal =
      command->add_option("--focal", disparity.focal, "f in pixels, instead of --calib (cx, cy: the centre)")
          ->check(kPositive);
  CLI::Option* baseline =
      command->add_option("--baseline", disparity.baseline, "the cameras' distance, with --focal")->check(kPositive);
  CLI::Option* doffs = command->add_option("--doffs", disparity.doffs, "added to every disparity, with --focal")
                           ->check(kFiniteNumber);
  focal->needs(baseline)->excludes(calib);
  baseline->needs(focal);
  doffs->needs(focal);
  addExamples(command, {"quillmar-costs disparity left.png right.png --labels 16 --out run",
                        "quillmar-costs score run/labels.txt truth.png --scale 16 --error-map run/errors.png "
                        "--left left.png"});
  return command;
}

int startDisparity(CLI::App* command, DisparityCommand& disparity) {
  if (!settleStereoCostOptions(command, disparity.options.costs, true)) return 1;
  if (!validOptions(validate(disparity.options))) return 1;
  if (!outputsSpareInputs({{disparity.leftPath, "the left image"},
                           {disparity.rightPath, "the right image"},
                           {disparity.calibrationPath, "the calibration"}},
                          inFolderAll(disparity.outFolder, {kLabelTextName, "disparity.png", "disparity-color.png",
                                                       "disparity.pfm", "valid.png", "cloud.ply"})))
    return 1;
  return runDisparity(disparity);
}

CLI::App* addRestore(CLI::App& app, RestoreCommand& restore) {
  CLI::App* command = app.add_subcommand(
      "restore", "Restoration costs for a noisy grey image: label l means grey level l * 255 / (L - 1); the costs "
                 "and smoothness follow the noise level sigma");
  command->add_option("IMAGE", restore.imagePath, "noisy image (read as grey)")->required()->check(CLI::ExistingFile);
  command->add_option("--labels", restore.costs.labelCount, "number of grey levels L, 2 to 256")
      ->required()
      ->check(CLI::Range(2, 256));
  command->add_option("--sigma", restore.sigma,
                      "the noise's standard deviation in grey levels (default: estimated from the image)")
      ->check(kPositive);
  command->add_option("--truncate", restore.costs.truncate,
                      "T: squared grey differences above T cost S * T (default from sigma)")
      ->check(kPositive);
  command->add_option("--weight", restore.costs.weight, "S: factor of every cost (default 1)")->check(kPositive);
  command->add_option("--out", restore.outFolder, "folder for cost.txt and Quillmar.ini, created if missing")
      ->required();
  addFormatOption(command, restore.format);
  command->footer("Costs: " + restoreEnergyText() +
                  ".\n\nExamples:\n  quillmar-costs restore noisy.png --labels 64 --out run && (cd run && quillmar)\n"
                  "  quillmar-costs render run/labels.txt --labels 64 --out restored.png\n");
  return command;
}

int startRestore(CLI::App* command, RestoreCommand& restore) {
  if (!outputsSpareInputs({{restore.imagePath, "the image"}}, problemFiles(restore.outFolder, restore.format, false)))
    return 1;
  // Options not given follow the noise level.
  if (command->count("--weight") == 0) restore.costs.weight = 0.0f;
  if (command->count("--truncate") == 0) restore.costs.truncate = 0.0f;
  return runRestore(restore);
}

int startDenoise(DenoiseCommand& denoise) {
  if (!validOptions(validate(denoise.options))) return 1;
  if (!outputsSpareInputs({{denoise.imagePath, "the image"}}, inFolderAll(denoise.outFolder, {"denoised.png"})))
    return 1;
  return runDenoise(denoise);
}

// The size is parsed as text, checked by kSize, and taken apart after.
struct SyntheticSetup {
  SyntheticCommand command;
  std::string sizeText;
};

CLI::App* addSynthetic(CLI::App& app, SyntheticSetup& setup) {
  SyntheticCommand& synthetic = setup.command;
  CLI::App* command = app.add_subcommand(
      "synthetic", "A random-dot stereo pair of a slanted plane and two boxes, with its ground truth, cost "
                   "table and settings");
  command->add_option("--size", setup.sizeText, "image size, as in 160x120")->required()->check(kSize);
  command->add_option("--labels", synthetic.labelCount, "number of disparities L, 2 to 256")
      ->required()
      ->check(CLI::Range(2, 256));
  command->add_option("--seed", synthetic.seed, "the same seed gives the same images")
      ->capture_default_str()
      ->check(kWholeNumber);
  command->add_option("--scene", synthetic.scene,
                      "another scene, with blurred texture, noise, truth at every pixel and truth.pfm: "
                      "boxes, untextured (large flat areas), slanted (slanted planes), thin (bars of 2 to 6 "
                      "pixels), border (a near plane across the left border)")
      ->check(CLI::IsMember(sceneNames()));
  command->add_flag("--images-only", synthetic.imagesOnly, "write the images and the truth, no cost table");
  command->add_option("--out", synthetic.outFolder,
                      "folder for left.png, right.png, truth.png, cost.txt and Quillmar.ini, created if "
                      "missing")
      ->required();
  addFormatOption(command, synthetic.format);
  addExamples(command, {"quillmar-costs synthetic --size 160x120 --labels 16 --seed 1 --out demo",
                        "(cd demo && quillmar) && quillmar-costs score demo/labels.txt demo/truth.png --scale 17"});
  return command;
}

int startSynthetic(SyntheticSetup& setup) {
  parseSize(setup.sizeText, setup.command.width, setup.command.height);
  return runSynthetic(setup.command);  // it reads nothing
}

CLI::App* addScore(CLI::App& app, ScoreCommand& score) {
  CLI::App* command = app.add_subcommand(
      "score", "Compares a disparity map (quillmar's labels, disparity.pfm or an image) with a ground truth "
               "(an image, 0 = unknown, or a PFM, infinity = unknown) and prints the fraction of bad pixels "
               "(|error| > 1, 0.5, 2, 4, 3), KITTI's D1 and the mean absolute error over the known pixels");
  command->add_option("LABELS", score.labelsPath,
                      "the estimate: labels text file (quillmar's or disparity's labels.txt), a PFM such as "
                      "disparity.pfm (infinity = unknown), or an 8- or 16-bit image holding disparity x "
                      "--estimate-scale")
      ->required()
      ->check(CLI::ExistingFile);
  command->add_option("GROUND_TRUTH", score.truthPath,
                      "8- or 16-bit image holding disparity x K (0 = unknown; KITTI's: --scale 256), or a PFM "
                      "(Middlebury 2014, ETH3D: infinity = unknown)")
      ->required()
      ->check(CLI::ExistingFile);
  command->add_option("--scale", score.scale, "K, the factor of the ground-truth values")
      ->capture_default_str()
      ->check(kPositive);
  command->add_option("--ignore-border", score.border, "leave out B pixels at every edge")
      ->capture_default_str()
      ->check(CLI::Range(0, std::numeric_limits<int>::max()));
  command->add_option("--min-disparity", score.minDisparity,
                      "M: label l stands for disparity M + l (as made by stereo --min-disparity M)")
      ->capture_default_str()
      ->check(CLI::Range(0, kLargestDisparity));
  command->add_option("--error-map", score.errorMapPath,
                      "also write a picture of the bad pixels (red) over the left image");
  command->add_option("--left", score.leftPath, "the left image, drawn under the error map")
      ->check(CLI::ExistingFile);
  command->add_option("--mask", score.maskPath,
                      "score only the pixels nonzero in this image, such as disparity's valid.png")
      ->check(CLI::ExistingFile);
  command->add_option("--estimate-scale", score.estimateScale,
                      "the factor of an estimate given as an image (disparity.png: the x K it was written with)")
      ->capture_default_str()
      ->check(kPositive);
  addExamples(command, {"quillmar-costs score run/labels.txt truth.png --scale 16",
                        "quillmar-costs score run/disparity.pfm disp0GT.pfm --mask run/valid.png --error-map "
                        "errors.png --left left.png"});
  return command;
}

int startScore(ScoreCommand& score) {
  if (!outputsSpareInputs({{score.labelsPath, "the labels file"},
                           {score.truthPath, "the ground truth"},
                           {score.leftPath, "the left image"},
                           {score.maskPath, "the mask"}},
                          {score.errorMapPath}))
    return 1;
  return runScore(score);
}

CLI::App* addRender(CLI::App& app, RenderCommand& render) {
  CLI::App* command = app.add_subcommand(
      "render", "Draws a label text file the way disparity maps and restorations are usually shown: near "
                "bright, label l as round(l * 255 / (L - 1)), so the top label is white, or, with --color, a colour "
                "map with near warm");
  command->add_option("LABELS", render.labelsPath, "labels text file (quillmar's or disparity's)")
      ->required()
      ->check(CLI::ExistingFile);
  command->add_option("--labels", render.labelCount, "labels run from 0 to L - 1, 1 to 65536")
      ->required()
      ->check(CLI::Range(1, 65536));
  command->add_option("--out", render.outPath, "image to write; the extension picks the format")->required();
  command->add_flag("--color,--colour", render.colour, "a colour map instead of grey" + byDefault(render.colour));
  addExamples(command, {"quillmar-costs render run/labels.txt --labels 16 --out labels-grey.png",
                        "quillmar-costs render run/labels.txt --labels 16 --color --out labels-color.png"});
  return command;
}

int startRender(RenderCommand& render) {
  if (!outputsSpareInputs({{render.labelsPath, "the labels file"}}, {render.outPath})) return 1;
  return runRender(render);
}

int dispatch(int argc, char** argv) {
  CLI::App app{"Makes data-cost tables and a ready Quillmar.ini for quillmar, and scores its disparity maps.",
              "quillmar-costs"};
  app.footer("Run quillmar-costs SUBCOMMAND --help for its options and examples.\n");

  // In the order the help lists them.
  StereoCommand stereo;
  CLI::App* stereoApp = addStereo(app, stereo);
  DisparityCommand disparity;
  CLI::App* disparityApp = addDisparity(app, disparity);
  RestoreCommand restore;
  CLI::App* restoreApp = addRestore(app, restore);
  DenoiseCommand denoise;
  CLI::App* denoiseApp = addDenoiseCommand(app, denoise);
  SyntheticSetup synthetic;
  CLI::App* syntheticApp = addSynthetic(app, synthetic);
  ScoreCommand score;
  CLI::App* scoreApp = addScore(app, score);
  RenderCommand render;
  CLI::App* renderApp = addRender(app, render);

  app.set_version_flag("--version", std::string("quillmar-costs ") + QUILLMAR_VERSION, "print the version and exit");

  // With CLI11's status for arguments not expected.
  if (const std::string unknown = unknownName(app, argc, argv); !unknown.empty()) {
    std::cerr << "quillmar-costs: " << unknown << "\nRun with --help for more information." << std::endl;
    return static_cast<int>(CLI::ExitCodes::ExtrasError);
  }

  // CLI11 reports bad arguments by throwing; app.exit prints the message
  // and gives the exit status.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error);
  }

  if (stereoApp->parsed()) return startStereo(stereoApp, stereo);
  if (disparityApp->parsed()) return startDisparity(disparityApp, disparity);
  if (restoreApp->parsed()) return startRestore(restoreApp, restore);
  if (denoiseApp->parsed()) return startDenoise(denoise);
  if (syntheticApp->parsed()) return startSynthetic(synthetic);
  if (scoreApp->parsed()) return startScore(score);
  if (renderApp->parsed()) return startRender(render);
  std::cerr << "quillmar-costs: a subcommand is required: stereo, disparity, restore, denoise, synthetic, score or render\n"
            << "Run with --help for more information." << std::endl;
  return 1;
}

}  // namespace

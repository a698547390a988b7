/*
 * Implements the quillmar-costs subcommands that make cost tables from a stereo pair, a noisy
 * image or a generated scene, score a disparity estimate, and draw labels as a picture. The table
 * makers check the cost range and the memory needed, then hand a writer callback to writeProblem,
 * which puts the table, an optional boundary table and the settings into one folder. Scoring turns
 * the estimate and the truth into one common form before comparing them, whatever format each came
 * in. Helpers report trouble through a problem string or an empty-when-fine message, and the run
 * functions turn that into an error line and exit code 1. Checks come before writing where they
 * can, so that a refused command leaves no partial output.
 */
#include "tools/quillmar-costs/commands.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "settings/settings_keys.h"
#include "io/pending_file.h"
#include "solver/belief_solver.h"
#include "tools/quillmar-costs/cost_range.h"
#include "io/disparity_picture.h"
#include "evaluation/disparity_score.h"
#include "io/grey_image.h"
#include "evaluation/synthetic_scene.h"
#include "stereo/disparity.h"
#include "restoration/noise_estimate.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

// The working memory of the subcommands per pixel, beyond what is mapped
// when the check is made, measured (peak resident size over image size on
// 1 and 2 megapixel runs, and the address space they need) and rounded up: the census signatures, occlusion
// and boundary maps and image copies of a stereo pair; the scene and its
// rendered views; a restoration's grey image and line buffers.
constexpr std::uint64_t kStereoBytesPerPixel = 64;
// Added to the stereo figure rather than replacing it, because the scene and its views are still
// held while the tables are made: 8 + 64 = 72 bytes per pixel, so 1000 x 1000 pixels count as
// 72,000,000 bytes.
constexpr std::uint64_t kSceneBytesPerPixel = 8;
constexpr std::uint64_t kRestoreBytesPerPixel = 16;

// Both sides are widened before multiplying. As plain ints, 50000 x 50000 = 2,500,000,000 would
// already pass the int limit of 2,147,483,647.
std::uint64_t stereoWorkingBytes(int width, int height) {
  return kStereoBytesPerPixel * static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
}

std::string sizeText(int width, int height) { return std::to_string(width) + " x " + std::to_string(height); }

// Writes the table (writeTable(path) is false when it fails), the boundary
// table when bounds is given, and the settings next to them; reports what
// it wrote.
template <typename WriteTable>
int writeProblem(const std::string& folder, const RunSettings& settings, const std::string& comment,
                 WriteTable writeTable, const std::vector<float>* bounds = nullptr) {
  // The folder has to exist before any of the paths below can be written to.
  if (!makeFolder(folder)) return fail(folderFailure(folder));
  const std::string tablePath = inFolder(folder, settings.datacostFile);
  const std::string boundPath = inFolder(folder, kBoundFileName);
  const std::string settingsPath = inFolder(folder, kSettingsFileName);
  // The settings go last because they refer to the other files: a run that fails on a table
  // returns before it writes settings that name it. Files already written by then stay in the
  // folder.
  if (!writeTable(tablePath)) return writeFailure(tablePath);
  if (bounds && !writeBoundTable(boundPath, *bounds)) return writeFailure(boundPath);
  if (!writeSettingsFile(settingsPath, settings, comment)) return writeFailure(settingsPath);
  std::cout << "Wrote " << tablePath << " (" << sizeText(settings.imgW, settings.imgH) << " pixels, "
            << settings.imgLevel << " labels)" << (bounds ? ", " + boundPath : std::string()) << " and "
            << settingsPath << std::endl;
  return 0;
}

// Sets problem only on failure, so callers can pass one string through several reads and look at
// it only after a false.
bool readImage(const std::string& path, GreyImage& image, std::string& problem) {
  if (readGreyImage(path, image)) return true;
  problem = "cannot read the image '" + path + "'";
  return false;
}

bool readLabelFile(const std::string& path, LabelGrid& labels, std::string& problem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problem = "cannot read the labels file '" + path + "'";
    return false;
  }
  // The extra parentheses around the first iterator are needed: without them the line declares a
  // function instead of a string. The stream is binary, so the parser sees the bytes as they are
  // in the file.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (parseLabelText(text, labels, problem)) return true;
  // The parser knows only the text, so the path is put in front of its reason here.
  problem = "'" + path + "': " + problem;
  return false;
}

// The stereo problem of a pair: table, boundary table and settings.
int writeStereoProblem(const std::string& folder, const StereoView& left, const StereoView& right,
                       const StereoCostOptions& costs, bool withBounds, const EdgeBoundOptions& edges,
                       TableFormat format) {
  // The matcher and the bounds are locals that writeProblem reaches by reference and by pointer.
  // That holds because writeProblem calls the writer before it returns and keeps neither; a writer
  // that ran later would find them gone.
  const StereoMatcher matcher = makeStereoMatcher(left, right, costs);
  std::vector<float> bounds;
  if (withBounds) bounds = edgeBounds(left.colour, edges);
  RunSettings settings = stereoSettings(left.grey.width, left.grey.height, costs, withBounds);
  // Set before writeProblem, which uses this name both for the table's path and in the settings it
  // saves, so the two agree.
  settings.datacostFile = costFileName(format);
  return writeProblem(
      folder, settings, stereoComment(costs), [&](const std::string& path) { return writeStereoTable(path, matcher, format); },
      withBounds ? &bounds : nullptr);
}

}  // namespace

// Returns the exit code as well as printing, so a caller can end with "return fail(...)". The
// message goes to stderr and leaves stdout to the results.
int fail(const std::string& message) {
  std::cerr << "quillmar-costs: " << message << std::endl;
  return 1;
}

// The reason is looked up without the path, so call this directly after the write that failed,
// before another write can change what is reported.
int writeFailure(const std::string& path) {
  const std::string reason = lastPendingFileFailure();
  return fail("cannot write '" + path + "'" + (reason.empty() ? std::string() : ": " + reason));
}

// Call this only after makeFolder has failed: it works out the reason afterwards, first by looking
// for something other than a folder at that path, then by trying the creation again, which may
// really create the folder.
std::string folderFailure(const std::string& folder) {
  std::error_code error;
  if (fs::exists(folder, error) && !fs::is_directory(folder, error))
    return "'" + folder + "' is " + (fs::is_regular_file(folder, error) ? "a file, not a folder" : "not a folder") +
           ": --out names the folder the files go to";
  // Tried once more to learn why: create_directories reports the reason.
  fs::create_directories(folder, error);
  // The error code may be clear here, for instance if the second attempt succeeded; the message
  // then gives no reason.
  return "cannot create the folder '" + folder + "'" + (error ? ": " + error.message() : std::string());
}

// Returns an empty string when the bytes fit, exactly equal included. The caller works out the
// bytes; the size and label count only go into the text.
std::string memoryProblem(std::uint64_t bytes, int width, int height, int labelCount, bool withPool) {
  const std::uint64_t usable = usableMemoryBytes(withPool ? -1 : 0);
  if (bytes <= usable) return std::string();
  // The need is rounded up and the remainder down, so the message never shows a need that seems to
  // fit. One byte over a limit of exactly 1 MiB reads as 2 MiB needed, 1 MiB left.
  const std::uint64_t MiB = std::uint64_t{1} << 20;
  return "not enough memory for " + sizeText(width, height) + " pixels with " + std::to_string(labelCount) +
         " labels: about " + std::to_string((bytes + MiB - 1) / MiB) + " MiB needed, " +
         std::to_string(usable / MiB) + " MiB left to this process";
}

// The result of create_directories is not used, since it is also false when the folder already
// exists. What counts is whether a folder is there afterwards.
bool makeFolder(const std::string& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  return fs::is_directory(folder, error);
}

std::string inFolder(const std::string& folder, const std::string& name) { return (fs::path(folder) / name).string(); }

// Checks only the largest cost the options can give, with settings for a 1 x 1 image, so it needs
// no picture and can run before any file is read.
std::string stereoRangeProblem(const StereoCostOptions& costs, bool bounds) {
  return costRangeProblem({largestStereoCost(costs)}, stereoSettings(1, 1, costs, bounds),
                          costOptionsText(costs.weight, costs.truncate));
}

bool readPair(const std::string& leftPath, const std::string& rightPath, StereoView& left, StereoView& right,
              std::string& problem) {
  // The pairs hold pointers, so the loop fills the caller's own views. The left image is read
  // first, and its failure is the one reported when both are unreadable.
  for (auto [path, view] : {std::pair{&leftPath, &left}, std::pair{&rightPath, &right}}) {
    if (!readStereoView(*path, *view)) {
      problem = "cannot read the image '" + *path + "'";
      return false;
    }
  }
  // On a mismatch both views are already filled; callers must go by the return value and not by
  // their contents.
  if (left.grey.width != right.grey.width || left.grey.height != right.grey.height) {
    problem = "the left image is " + sizeText(left.grey.width, left.grey.height) + " pixels but the right image is " +
              sizeText(right.grey.width, right.grey.height);
    return false;
  }
  return true;
}

// The table's file name is left for the caller to set, as it depends on the format. The boundary
// file is named only when there are bounds, so the settings never point at a table that was not
// asked for.
RunSettings stereoSettings(int width, int height, const StereoCostOptions& costs, bool withBounds) {
  const StereoSmoothness smoothness = stereoSmoothness(costs);
  RunSettings settings = problemSettings(width, height, costs.labelCount);
  settings.iterate = smoothness.sweeps;
  settings.c_cost = smoothness.slope;
  settings.d_cost = smoothness.jump;
  if (withBounds) settings.boundFile = kBoundFileName;
  return settings;
}

// The offset matters to whoever reads the labels back: with a minDisparity of 10, label 3 stands
// for disparity 13.
std::string stereoComment(const StereoCostOptions& costs) {
  return costs.minDisparity == 0
             ? std::string("Stereo matching costs made by quillmar-costs: label l is disparity l.")
             : "Stereo matching costs made by quillmar-costs: label l is disparity " +
                   std::to_string(costs.minDisparity) + " + l.";
}

RunSettings restoreSettings(int width, int height, const RestoreEnergy& energy) {
  RunSettings settings = problemSettings(width, height, energy.costs.labelCount);
  settings.iterate = energy.iterations;
  settings.c_cost = energy.c_cost;
  settings.d_cost = energy.d_cost;
  return settings;
}

// The labels spread evenly over the grey range: with 16 labels the step is 255 / 15 = 17, so label
// 1 is grey 17 and label 15 is grey 255.
std::string restoreComment(const RestoreEnergy& energy) {
  return "Restoration costs made by quillmar-costs: label l is grey level l * 255 / " +
         std::to_string(energy.costs.labelCount - 1) + ".";
}

// The checks run in order of what they need: the range needs only the options, the memory needs
// the image size, and nothing is written until both have passed.
int runStereo(const StereoCommand& command) {
  const std::string range = stereoRangeProblem(command.costs, command.bounds);
  if (!range.empty()) return fail(range);
  StereoView left, right;
  std::string problem;
  if (!readPair(command.leftPath, command.rightPath, left, right, problem)) return fail(problem);
  const std::string memory = memoryProblem(stereoWorkingBytes(left.grey.width, left.grey.height), left.grey.width,
                                           left.grey.height, command.costs.labelCount);
  if (!memory.empty()) return fail(memory);
  return writeStereoProblem(command.outFolder, left, right, command.costs, command.bounds, command.edges,
                            command.format);
}

int runRestore(const RestoreCommand& command) {
  GreyImage image;
  std::string problem;
  if (!readImage(command.imagePath, image, problem)) return fail(problem);
  // The cast on the width makes the whole product 64-bit, since the multiplication goes from left
  // to right.
  const std::string memory = memoryProblem(kRestoreBytesPerPixel * static_cast<std::uint64_t>(image.width) * image.height,
                                           image.width, image.height, command.costs.labelCount);
  if (!memory.empty()) return fail(memory);
  // A sigma of zero or below means that none was given, and the noise is then estimated from the
  // image itself.
  const double sigma =
      command.sigma > 0.0f ? command.sigma : estimateNoiseSigma(image.pixels.data(), image.width, image.height, image.width);
  const RestoreEnergy energy =
      restoreEnergy(sigma, command.costs.labelCount, command.costs.weight, command.costs.truncate);
  // Unlike the stereo range check, this one has to wait for the image, because the energy depends
  // on sigma, which may come from the pixels. It still runs before the output folder is made.
  const std::string range = costRangeProblem(restoreCostsByGrey(energy.costs), restoreSettings(1, 1, energy),
                                             costOptionsText(energy.costs.weight, energy.costs.truncate));
  if (!range.empty()) return fail(range);
  RunSettings settings = restoreSettings(image.width, image.height, energy);
  settings.datacostFile = costFileName(command.format);
  return writeProblem(command.outFolder, settings, restoreComment(energy), [&](const std::string& path) {
    return writeRestoreTable(path, image, energy.costs, command.format);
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
  // Checked before anything is made or written: a scene that cannot be
  // finished leaves no images behind.
  const std::string memory =
      memoryProblem(kSceneBytesPerPixel * static_cast<std::uint64_t>(command.width) * command.height +
                        stereoWorkingBytes(command.width, command.height),
                    command.width, command.height, command.labelCount);
  if (!memory.empty()) return fail(memory);
  // An empty scene name selects the seeded scene. An unknown name fails here, before the folder is
  // made.
  StereoScene scene;
  if (command.scene.empty()) {
    scene = makeSyntheticScene(command.width, command.height, command.labelCount, command.seed);
  } else if (!makeNamedScene(command.scene, command.width, command.height, command.labelCount, command.seed, scene)) {
    return fail("unknown scene '" + command.scene + "'");
  }
  const RenderedPair pair = renderScene(scene);
  // One value serves both the truth picture and the message below, so the printed --scale is the
  // one the picture was drawn with.
  const int scale = truthScale(command.labelCount);
  if (!makeFolder(command.outFolder)) return fail(folderFailure(command.outFolder));
  const std::string leftPath = inFolder(command.outFolder, "left.png");
  const std::string rightPath = inFolder(command.outFolder, "right.png");
  const std::string truthPath = inFolder(command.outFolder, "truth.png");
  if (!writeGreyImage(leftPath, pair.left)) return writeFailure(leftPath);
  if (!writeGreyImage(rightPath, pair.right)) return writeFailure(rightPath);
  if (!writeGreyImage(truthPath, truthImage(pair, scale))) return writeFailure(truthPath);
  std::cout << "Wrote " << leftPath << ", " << rightPath << " and " << truthPath << " (disparity x " << scale
            << ", score with --scale " << scale << ")" << std::endl;
  if (!command.scene.empty()) {
    // The exact disparities, which an 8-bit picture rounds; unknown is
    // infinity, as in Middlebury's files.
    std::vector<float> exact(pair.disparity.size());
    // A negative disparity marks an unknown pixel in the rendered pair; a disparity of exactly 0
    // is known and is kept as 0.
    for (std::size_t i = 0; i < exact.size(); ++i) {
      exact[i] = pair.disparity[i] < 0.0 ? std::numeric_limits<float>::infinity()
                                         : static_cast<float>(pair.disparity[i]);
    }
    const std::string exactPath = inFolder(command.outFolder, "truth.pfm");
    if (!writeDisparityPfm(exactPath, exact, command.width, command.height)) {
      return fail("cannot write '" + exactPath + "'");
    }
    std::cout << "Wrote " << exactPath << " (exact disparities, infinity where unknown)" << std::endl;
  }
  // By now the images and the truth are on disk; only the tables and settings are left out.
  if (command.imagesOnly) return 0;

  // The tables are exactly what `stereo` makes of the two images.
  StereoCommand stereo;
  stereo.costs.labelCount = command.labelCount;
  // Works on the rendered images in memory instead of reading the PNG files back. The memory for
  // this step was counted in the check at the top.
  return writeStereoProblem(command.outFolder, viewOf(pair.left), viewOf(pair.right), stereo.costs, stereo.bounds,
                            stereo.edges, command.format);
}

namespace {

// Only the path is put in lower case, so the extension must be passed in lower case and with its
// dot: "MAP.PFM" matches ".pfm". A dot in a folder name does no harm, as "a.b/labels" gives
// ".b/labels", which matches nothing.
bool hasExtension(const std::string& path, const char* extension) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  std::string found = path.substr(dot);
  // The cast to unsigned char is required: tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  for (char& c : found) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return found == extension;
}

// An estimate: quillmar's label text (label + minDisparity), a PFM (as
// disparity.pfm; infinity unknown) or an 8- or 16-bit image holding
// disparity x estimateScale (every pixel known).
bool readEstimate(const ScoreCommand& command, DisparityValues& estimate, std::string& problem) {
  // The file name alone picks the reader. Whatever is not .pfm, .png or .pgm is parsed as label
  // text, so a picture with another extension ends in a parse error.
  if (hasExtension(command.labelsPath, ".pfm")) {
    std::vector<float> floats;
    int width = 0, height = 0;
    if (!readDisparityPfm(command.labelsPath, floats, width, height, problem)) return false;
    estimate = floatValues(floats, width, height);
    return true;
  }
  if (hasExtension(command.labelsPath, ".png") || hasExtension(command.labelsPath, ".pgm")) {
    TruthImage image;
    if (!readTruthImage(command.labelsPath, image)) {
      problem = "cannot read '" + command.labelsPath + "' as an 8- or 16-bit grey image";
      return false;
    }
    estimate = imageValues(image, command.estimateScale);
    return true;
  }
  LabelGrid labels;
  if (!readLabelFile(command.labelsPath, labels, problem)) return false;
  // The offset is applied here, so that the scoring sees disparities and not labels.
  estimate = labelValues(labels, command.minDisparity);
  return true;
}

// A ground truth: a PFM (infinity unknown, its disparities over --scale,
// 1 by default) or an 8- or 16-bit image (0 unknown).
bool readTruth(const ScoreCommand& command, DisparityValues& truth, std::string& problem) {
  // Here anything but .pfm is read as a picture; there is no text form. The scale is not applied
  // while reading: runScore passes it to each scoring call instead.
  if (hasExtension(command.truthPath, ".pfm")) {
    std::vector<float> floats;
    int width = 0, height = 0;
    if (!readDisparityPfm(command.truthPath, floats, width, height, problem)) return false;
    truth = floatValues(floats, width, height);
    return true;
  }
  TruthImage image;
  if (!readTruthImage(command.truthPath, image)) {
    problem = "cannot read '" + command.truthPath + "' as an 8- or 16-bit grey image";
    return false;
  }
  truth = truthValues(image);
  return true;
}

}  // namespace

int runScore(const ScoreCommand& command) {
  DisparityValues estimate, truth;
  std::string problem;
  if (!readEstimate(command, estimate, problem)) return fail(problem);
  if (!readTruth(command, truth, problem)) return fail(problem);
  // The scores compare pixel with pixel, so differing sizes are refused rather than resampled. The
  // mask and the left image are held to the same size below.
  if (estimate.width != truth.width || estimate.height != truth.height) {
    return fail("the labels are " + sizeText(estimate.width, estimate.height) + " but the ground truth is " +
                sizeText(truth.width, truth.height));
  }
  GreyImage maskImage;
  std::vector<std::uint8_t> mask;
  if (!command.maskPath.empty()) {
    if (!readImage(command.maskPath, maskImage, problem)) return fail(problem);
    if (maskImage.width != truth.width || maskImage.height != truth.height) {
      return fail("the mask is " + sizeText(maskImage.width, maskImage.height) + " but the ground truth is " +
                  sizeText(truth.width, truth.height));
    }
    // The pixels are moved out, so maskImage must not be used for them after this.
    mask = std::move(maskImage.pixels);
  }
  // The region only points at the mask, which therefore has to outlive every scoring call below. A
  // null pointer means that the border alone limits the pixels.
  const ScoreRegion region{command.border, command.maskPath.empty() ? nullptr : &mask};
  const DisparityScore score = scoreDisparity(estimate, truth, command.scale, region);
  // This also protects the divisions in share below, which would otherwise divide by zero.
  if (score.knownPixels == 0) {
    return fail(command.maskPath.empty() ? "the ground truth has no known pixel inside the border"
                                         : "the ground truth has no known pixel inside the border and the mask");
  }
  // Read before the first figure is printed, so that a wrong path gives an error and not half a
  // report.
  GreyImage left;
  if (!command.leftPath.empty()) {
    if (!readImage(command.leftPath, left, problem)) return fail(problem);
    if (left.width != truth.width || left.height != truth.height) {
      return fail("the left image is " + sizeText(left.width, left.height) + " but the ground truth is " +
                  sizeText(truth.width, truth.height));
    }
  }
  // The fraction of bad pixels among the known ones, not a percentage: 25 bad of 1000 known prints
  // as 0.0250.
  const auto share = [&](const DisparityScore& figures) {
    return static_cast<double>(figures.badPixels) / static_cast<double>(figures.knownPixels);
  };
  char line[200];
  std::snprintf(line, sizeof line, "bad pixels (|error| > 1): %.4f (%lld of %lld)\n", share(score),
                static_cast<long long>(score.badPixels), static_cast<long long>(score.knownPixels));
  std::cout << line;
  std::snprintf(line, sizeof line, "mean absolute error: %.3f\n", score.meanAbsoluteError);
  std::cout << line;
  std::cout << "bad pixels at |error| > 0.5, 1, 2, 4:";
  // Each threshold is a full new pass over the same pixels, since a score holds the bad count for
  // one threshold only.
  for (double threshold : kScoreThresholds) {
    std::snprintf(line, sizeof line, "  %.4f", share(scoreDisparity(estimate, truth, command.scale, region, threshold)));
    std::cout << line;
  }
  std::cout << std::endl;
  if (!command.errorMapPath.empty()) {
    const ColourImage map =
        errorMap(estimate, truth, command.scale, region, command.leftPath.empty() ? nullptr : &left);
    // A failure here exits with 1 although the first figures are already out; the figures below
    // are then missing.
    if (!writeColourImage(command.errorMapPath, map)) return writeFailure(command.errorMapPath);
    std::cout << "Error map: " << command.errorMapPath << " (bad pixels red)" << std::endl;
  }
  // The figures added later, after those that scripts read by line.
  std::snprintf(line, sizeof line, "bad pixels at |error| > 3: %.4f\n",
                share(scoreDisparity(estimate, truth, command.scale, region, 3.0)));
  std::cout << line;
  std::snprintf(line, sizeof line, "D1 (|error| > 3 and > 5 %% of the truth): %.4f\n",
                share(scoreD1(estimate, truth, command.scale, region)));
  std::cout << line;
  if (!command.maskPath.empty()) {
    // Scores again with the same border but no mask, only to get the total that the masked count
    // is compared with.
    const DisparityScore unmasked = scoreDisparity(estimate, truth, command.scale, ScoreRegion{command.border});
    std::snprintf(line, sizeof line, "scored: the %lld of %lld known pixels that %s marks\n",
                  static_cast<long long>(score.knownPixels), static_cast<long long>(unmasked.knownPixels),
                  command.maskPath.c_str());
    std::cout << line;
  }
  if (score.unknownEstimates > 0) {
    std::snprintf(line, sizeof line, "unknown in the estimate: %lld of them, bad at every threshold, not in the mean\n",
                  static_cast<long long>(score.unknownEstimates));
    std::cout << line;
  }
  // The last lines were not flushed yet; without this, the warning on stderr could appear ahead of
  // them on a shared terminal.
  std::cout << std::flush;
  // A warning does not change the exit code, as the figures have been printed and the command
  // counts as successful.
  const std::string warning = scoreWarning(estimate, truth, command.scale, region);
  if (!warning.empty()) std::cerr << "quillmar-costs: warning: " << warning << std::endl;
  return 0;
}

int runRender(const RenderCommand& command) {
  LabelGrid labels;
  std::string problem;
  if (!readLabelFile(command.labelsPath, labels, problem)) return fail(problem);
  const int largest = command.labelCount - 1;
  // Stops at the first label in row order that is too large, so the message names one place to
  // look at.
  const auto beyond = std::find_if(labels.labels.begin(), labels.labels.end(), [&](int l) { return l > largest; });
  if (beyond != labels.labels.end()) {
    // The index is turned into a column and row counted from 1: index 130 in a grid 64 wide is
    // column 130 % 64 + 1 = 3 of row 130 / 64 + 1 = 3.
    const auto i = static_cast<int>(beyond - labels.labels.begin());
    return fail("'" + command.labelsPath + "' holds the label " + std::to_string(*beyond) + " at column " +
                std::to_string(i % labels.width + 1) + " of row " + std::to_string(i / labels.width + 1) +
                ", beyond --labels " + std::to_string(command.labelCount));
  }
  if (command.colour) {
    // The colours are given the top of --labels, not the largest label present, so maps drawn with
    // the same label count can be compared with each other.
    if (!writeColourImage(command.outPath, disparityColour(labels.labels, labels.width, labels.height, largest))) {
      return writeFailure(command.outPath);
    }
    std::cout << "Wrote " << command.outPath << " (colour map: label 0 dark blue, label " << largest
              << " dark red: near is warm)" << std::endl;
    return 0;
  }
  // The top label is white: a restoration drawn this way has its grey range
  // back, and a disparity map spans the whole range.
  const double scale = largest > 0 ? 255.0 / largest : 255.0;
  // With 16 labels the scale is 255 / 15 = 17, so label 5 becomes 85 and label 15 becomes 255.
  // With a single label, largest is 0 and the fixed 255 avoids a division by zero.
  if (!writeGreyImage(command.outPath, disparityGrey(labels.labels, labels.width, labels.height, scale))) {
    return writeFailure(command.outPath);
  }
  std::cout << "Wrote " << command.outPath << " (label x " << scaleText(scale) << ": near is bright)" << std::endl;
  return 0;
}

}  // namespace quillmar

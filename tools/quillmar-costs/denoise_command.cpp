/*
 * Defines the denoise subcommand in two steps: its options are registered before the command line
 * is parsed, and the run uses the values that parsing stored. The run reads the image, has the
 * library check and restore it, and only then creates the folder and writes the picture, so a
 * refused or failed restoration leaves nothing behind. The two number validators are shared with
 * the other subcommands.
 */
#include "tools/quillmar-costs/denoise_command.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <iostream>
#include <new>
#include <stdexcept>

#include "io/colour_image.h"
#include "tools/quillmar-costs/commands.h"
#include "restoration/image_restoration.h"
#include "restoration/restoration.h"

namespace quillmar {

// CLI11 takes an empty string as acceptance and other text as the error. The whole argument must
// be a number: "20" passes, "20px" stops at the p, and empty text fails because strtod consumes
// nothing. "1e39" is finite as a double but refused, being above the largest float.
const CLI::Validator kPositive(
    [](std::string& text) {
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      const bool valid = end != text.c_str() && *end == '\0' && std::isfinite(value) && value > 0.0 &&
                         value <= std::numeric_limits<float>::max();
      return valid ? std::string() : "expected a positive number, not '" + text + "'";
    },
    "POSITIVE");

// Same parsing as kPositive, but the bound is on the magnitude, so 0 and -1.5 pass while "nan" and
// "1e39" do not.
const CLI::Validator kFiniteNumber(
    [](std::string& text) {
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      const bool valid = end != text.c_str() && *end == '\0' && std::isfinite(value) &&
                         std::abs(value) <= std::numeric_limits<float>::max();
      return valid ? std::string() : "expected a finite number, not '" + text + "'";
    },
    "NUMBER");

// Options are bound by reference and filled when app is parsed, so command must outlive the parse
// and stay at the same address.
CLI::App* addDenoiseCommand(CLI::App& app, DenoiseCommand& command) {
  RestoreImageOptions& options = command.options;
  CLI::App* denoise = app.add_subcommand(
      "denoise", "Restores a noisy image in one command and writes it as denoised.png, a positive image with the "
                 "input's grey range (level k of N is round(k * 255 / (N - 1))). A colour image is denoised as "
                 "colour: as the channels' mean and two differences, the differences smoothed twice as hard, all weakened "
                 "across the edges of the mean.");
  denoise->add_option("IMAGE", command.imagePath, "noisy image, grey or colour")->required()->check(CLI::ExistingFile);
  denoise->add_option("--out", command.outFolder, "folder for denoised.png, created if missing")->required();
  // The help shows the value levels holds at this moment. The options below without
  // capture_default_str state their default in words instead, as it depends on the image or on
  // sigma.
  denoise->add_option("--levels", options.levels, "grey levels N of the result, 2 to 256")
      ->capture_default_str()
      ->check(CLI::Range(2, 256));
  denoise->add_option("--sigma", options.sigma,
                      "the noise's standard deviation in grey levels (default: estimated from the image)")
      ->check(kPositive);
  denoise->add_option("--weight", options.weight, "S: factor of the data cost (default 1)")->check(kPositive);
  denoise->add_option("--truncate", options.truncate, "T: squared grey differences above T cost S * T (default from sigma)")
      ->check(kPositive);
  // The help text is built from the solver's constants, so it follows them when they change; a
  // number typed here would not.
  denoise->add_option("--iterations", options.iterations,
                      "sweeps per grid level of the final pass (default " + std::to_string(kFineNoiseSweeps) +
                          " below sigma " + std::to_string(static_cast<int>(kFineNoiseSigma)) + ", else " +
                          std::to_string(kDenoiseSweeps) + ")")
      ->check(CLI::Range(1, 1000));
  denoise->add_option("--threads", options.threads, "worker threads; 0 means one per core")
      ->capture_default_str()
      ->check(CLI::Range(0, 256));
  denoise->footer("Costs: " + restoreEnergyText() +
                  ". A first pass at " + std::to_string(kPilotSweeps) + " sweeps at 16 to 32 labels finds the edges; the final pass smooths " +
                  "1.25 times as much (up to twice that on smooth images) in " + std::to_string(kFineNoiseSweeps) + " or " +
                  std::to_string(kDenoiseSweeps) + " sweeps with messages across the edges weakened, and takes each pixel's value from its beliefs.\n\n"
                  "Examples:\n  quillmar-costs denoise noisy.png --out run\n"
                  "  quillmar-costs denoise photo.jpg --sigma 20 --out run");
  return denoise;
}

// Expects options that startDenoise has already validated, and an output it has compared with the
// input: nothing here stops denoised.png from replacing the image being read.
int runDenoise(const DenoiseCommand& command) {
  ColourImage image;
  if (!readColourImage(command.imagePath, image)) return fail("cannot read the image '" + command.imagePath + "'");
  // Rows lie end to end, so the stride is width times channels: 640 colour pixels give 1920. The
  // cast comes first so that the product is not computed in int.
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(image.width) * image.channels;
  if (const std::string fault = restoreImageFault(image.pixels.data(), image.width, image.height, image.channels,
                                                  stride, command.options);
      !fault.empty())
    return fail(fault);
  RestoredImage result;
  // Caught here rather than in main so that the message can name the image's size.
  try {
    result = restoreImage(image.pixels.data(), image.width, image.height, image.channels, stride, command.options);
  } catch (const std::bad_alloc&) {
    return fail("not enough memory to denoise " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                " pixels");
  }
  if (!makeFolder(command.outFolder)) return fail(folderFailure(command.outFolder));
  // startDenoise spells this name too when it compares outputs with inputs; change both together.
  const std::string path = inFolder(command.outFolder, "denoised.png");
  if (!writeImagePixels(path, result.width, result.height, result.channels, result.pixels.data()))
    return writeFailure(path);
  char sigma[32];
  std::snprintf(sigma, sizeof sigma, "%.2f", result.sigma);
  // Printed only after the write succeeded. The sigma shown is the one the result reports, while
  // "given" or "estimated" depends on whether the option was above 0.
  std::cout << "Wrote " << path << " (" << result.width << " x " << result.height << " pixels, "
            << (result.channels == 3 ? "colour" : "grey") << ", " << command.options.levels
            << " levels; noise sigma " << sigma << (command.options.sigma > 0.0f ? ", given" : ", estimated") << ")"
            << std::endl;
  return 0;
}

}  // namespace quillmar

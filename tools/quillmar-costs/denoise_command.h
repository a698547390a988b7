#pragma once
// denoise: a noisy image restored in one command (restoration/image_restoration.h).
#include <CLI/CLI.hpp>

#include <string>

#include "restoration/image_restoration.h"

namespace quillmar {

// A finite number above zero that a float holds; the message quotes what
// was given, never a bound of hundreds of digits.
extern const CLI::Validator kPositive;
// Any finite number a float holds (NaN and infinity are refused).
extern const CLI::Validator kFiniteNumber;

struct DenoiseCommand {
  std::string imagePath;
  std::string outFolder;
  RestoreImageOptions options;
};

// Adds the subcommand and its options to app.
CLI::App* addDenoiseCommand(CLI::App& app, DenoiseCommand& command);

// Reads the image (grey stays grey, colour stays colour), denoises it and
// writes denoised.png into the folder; the exit status.
int runDenoise(const DenoiseCommand& command);

}  // namespace quillmar

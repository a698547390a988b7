#pragma once
// denoise: a noisy image restored in one command (restoration/image_restoration.h).
#include <CLI/CLI.hpp>

#include <string>

#include "restoration/image_restoration.h"

namespace quillmar {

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

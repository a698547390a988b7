#pragma once
// denoise: a noisy image restored in one command, through the library.
#include <CLI/CLI.hpp>

#include <string>

#include "quillmar/denoise.h"

namespace quillmar {

struct DenoiseCommand {
  std::string imagePath;
  std::string outFolder;
  DenoiseOptions options;
};

// Adds the subcommand and its options to app.
CLI::App* addDenoiseCommand(CLI::App& app, DenoiseCommand& command);

// Reads the image (grey stays grey, colour stays colour), denoises it and
// writes denoised.png into the folder; the exit status.
int runDenoise(const DenoiseCommand& command);

}  // namespace quillmar

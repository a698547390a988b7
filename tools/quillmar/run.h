#pragma once

namespace quillmar {

// How a labelling run ended, as the exit status `quillmar --strict` gives
// (a plain run exits with 0 whatever the end). Each value but done goes
// with the message the run printed, or for an output not written with the
// line on standard error that names it.
enum class RunEnd {
  done = 0,
  invalidSettings = 2,   // "Invalid Quillmar.ini!"
  dataCostNotFound = 3,  // "Data cost not found!"
  notEnoughMemory = 4,   // "Not Enough Memory!"
  outputNotWritten = 5,  // "Done." but the label text or image is missing
  tableUnusable = 6,     // "Done." but a table could not be read or does not fit the settings
};

// One labelling run from the settings in the working directory.
RunEnd runQuillmar();

}  // namespace quillmar

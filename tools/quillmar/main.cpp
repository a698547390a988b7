#include <cstring>
#include <iostream>

#include "tools/quillmar/run.h"

namespace {

// The two arguments a newcomer tries first. They answer and end before any
// settings are read, so they can never re-run a solve over earlier outputs.
// --strict changes only the exit status; every other argument is ignored.
constexpr const char* kUsage =
    "Usage: quillmar [--help | --version]\n"
    "       quillmar --strict\n"
    "\n"
    "Labels every pixel of a grid by coarse-to-fine min-sum belief propagation.\n"
    "Reads Quillmar.ini (section [bp]) from the working directory and the data-cost\n"
    "table it names; writes the label text file and label image it names.\n"
    "\n"
    "The exit status is 0 however the run ends. With --strict (the same output and\n"
    "files) it says how the run ended:\n"
    "  0  done: both outputs written\n"
    "  2  Invalid Quillmar.ini!\n"
    "  3  Data cost not found!\n"
    "  4  Not Enough Memory!\n"
    "  5  an output not written (named on standard error)\n"
    "  6  a table that cannot be read or does not fit the settings (named on\n"
    "     standard error); its missing values were taken as 0\n"
    "\n"
    "Any other argument is ignored. The settings keys, messages and file formats\n"
    "are described in quillmar(1) and in README.md.\n";

bool hasArgument(int argc, char** argv, const char* wanted) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], wanted) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (hasArgument(argc, argv, "--help")) {
    std::cout << kUsage << std::flush;
    return 0;
  }
  if (hasArgument(argc, argv, "--version")) {
    std::cout << "quillmar " << QUILLMAR_VERSION << std::endl;
    return 0;
  }
  const quillmar::RunEnd end = quillmar::runQuillmar();
  // Scripts rely on status 0 from a plain run, whatever its end.
  return hasArgument(argc, argv, "--strict") ? static_cast<int>(end) : 0;
}

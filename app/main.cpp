#include <cstring>
#include <iostream>

#include "app/run.h"

namespace {

// The two arguments a newcomer tries first. They answer and end before any
// settings are read, so they can never re-run a solve over earlier outputs;
// every other argument is ignored.
constexpr const char* kUsage =
    "Usage: quillmar [--help | --version]\n"
    "\n"
    "Labels every pixel of a grid by coarse-to-fine min-sum belief propagation.\n"
    "Reads Quillmar.ini (section [bp]) from the working directory and the data-cost\n"
    "table it names; writes the label text file and label image it names.\n"
    "Any other argument is ignored. The settings keys and file formats are\n"
    "described in README.md at the top of the Quillmar sources.\n";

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
  return quillmar::runQuillmar();
}

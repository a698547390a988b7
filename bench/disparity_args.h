#pragma once
// What disparity_bench and disparity_dump read first: LEFT RIGHT LABELS
// THREADS, the pair decoded and the options set from them.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/quillmar-costs/commands.h"
#include "stereo/disparity.h"

namespace quillmar {

// 0, or the exit status with the usage (2: argc below least) or the
// reading problem (1) printed.
inline int readDisparityArguments(int argc, char** argv, int least, const char* usage, StereoView& left,
                                   StereoView& right, DisparityOptions& options) {
  if (argc < least) {
    std::fprintf(stderr, "usage: %s\n", usage);
    return 2;
  }
  std::string problem;
  if (!readPair(argv[1], argv[2], left, right, problem)) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  options.costs.labelCount = std::atoi(argv[3]);
  options.threads = std::atoi(argv[4]);
  return 0;
}

}  // namespace quillmar

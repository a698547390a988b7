#include "settings/problem_size.h"

#include "solver/problem.h"

namespace quillmar {

// The rules are the solver's own, which every solve checks.
std::string problemSizeFault(int width, int height, int labels) { return problemSizeRules(width, height, labels); }

}  // namespace quillmar

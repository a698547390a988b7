// The check of the disparity map's options, apart from the map itself.
#include <string>

#include "stereo/disparity.h"

namespace quillmar {

std::string validate(const DisparityOptions& options) {
  if (std::string fault = validate(options.costs); !fault.empty()) return fault;
  if (options.tolerance < 0) return "tolerance must be at least 0, not " + std::to_string(options.tolerance);
  if (options.medianWindow < 1) return "medianWindow must be at least 1, not " + std::to_string(options.medianWindow);
  return std::string();
}

}  // namespace quillmar

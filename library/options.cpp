// The one check of each public options record: the library's calls, the
// Python bindings and quillmar-costs refuse options by these.
#include <cmath>
#include <string>

#include "quillmar/denoise.h"
#include "quillmar/quillmar.h"

namespace quillmar {
namespace {

// c_cost and d_cost are the factor and ceiling of a cost: NaN would make
// every comparison false, and a negative or infinite one no cost at all.
std::string costFactorFault(float value, const char* name) {
  if (std::isfinite(value) && value >= 0.0f) return std::string();
  return std::string(name) + " must be a finite number of at least 0, not " + std::to_string(value);
}

}  // namespace

std::string validate(const Options& options) {
  if (std::string fault = costFactorFault(options.c_cost, "c_cost"); !fault.empty()) return fault;
  if (std::string fault = costFactorFault(options.d_cost, "d_cost"); !fault.empty()) return fault;
  if (options.smoothness != SmoothnessFunction::linear && options.smoothness != SmoothnessFunction::quadratic)
    return "smoothness must be linear or quadratic, not " + std::to_string(static_cast<int>(options.smoothness));
  // The worker pool runs at most 256 threads; more were quietly cut to 256
  // before, and each reserves its stack, so a count from a mistake is
  // refused rather than turned into an out-of-memory error.
  if (options.threads < 0 || options.threads > 256)
    return "threads must be 0 (one per core) to 256, not " + std::to_string(options.threads);
  return std::string();
}

}  // namespace quillmar

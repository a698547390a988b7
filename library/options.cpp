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
  return std::string();
}

}  // namespace quillmar

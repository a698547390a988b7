#pragma once
// The public solve options as the solver takes them.
#include "quillmar/quillmar.h"
#include "solver/smoothness.h"

namespace quillmar {

inline Smoothness solverSmoothness(const Options& options) {
  return options.smoothness == SmoothnessFunction::quadratic ? truncatedQuadratic(options.c_cost, options.d_cost)
                                                             : truncatedLinear(options.c_cost, options.d_cost);
}

}  // namespace quillmar

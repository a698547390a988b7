#pragma once
// The labels of solveLabels together with the beliefs around each winner,
// for callers that place a pixel's value between two labels (subpixel
// disparities) or judge how sure the decision is.
#include <cstdint>
#include <vector>

#include "quillmar/quillmar.h"

namespace quillmar {

struct LabelBeliefs {
  std::vector<std::uint8_t> labels;  // width*height, bit for bit those of solveLabels
  // 3 per pixel, row-major: the belief (data cost plus the four received
  // messages) of the pixel's label minus one, its label and its label plus
  // one; 1e32 where that label lies outside 0..labels - 1.
  std::vector<float> around;
};

// Arguments, errors and threads as solveLabels.
LabelBeliefs solveLabelsWithBeliefs(const float* costs, int width, int height, int labels, const Options& options,
                                    const float* bounds = nullptr);

}  // namespace quillmar

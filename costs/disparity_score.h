#pragma once
// Compares a label map with a ground-truth disparity image.
#include <cstdint>
#include <string>
#include <vector>

#include "costs/grey_image.h"

namespace quillmar {

struct LabelGrid {
  int width = 0;
  int height = 0;
  std::vector<int> labels;  // row-major
};

// Parses quillmar's label text: one line per row, labels separated by any
// white space (the tool writes "%d  " and CR LF). Blank lines are skipped.
// On failure returns false and says why in error.
bool parseLabelText(const std::string& text, LabelGrid& grid, std::string& error);

struct DisparityScore {
  std::int64_t knownPixels = 0;  // ground truth nonzero, outside the ignored border
  std::int64_t badPixels = 0;    // |label - truth / scale| > 1
  double meanAbsoluteError = 0.0;
};

// Sizes must match. scale is the factor of the ground-truth values;
// border pixels at each edge are left out.
DisparityScore scoreDisparity(const LabelGrid& labels, const TruthImage& truth, double scale, int border);

}  // namespace quillmar

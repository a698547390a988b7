#pragma once
// Compares a label map with a ground-truth disparity image.
#include <cstdint>
#include <string>
#include <vector>

#include "io/colour_image.h"
#include "io/grey_image.h"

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
// border pixels at each edge are left out; a label l stands for disparity
// offset + l; errors above threshold count as bad.
DisparityScore scoreDisparity(const LabelGrid& labels, const TruthImage& truth, double scale, int border,
                              int offset = 0, double threshold = 1.0);

// The thresholds that score prints side by side.
inline constexpr double kScoreThresholds[] = {0.5, 1.0, 2.0, 4.0};

// A picture of the bad pixels (|error| > 1) in red over the scored image,
// dimmed: over background (the left image, grey) when it is given and of
// the same size, otherwise over mid grey. Pixels without ground truth or
// inside the border are darker still.
ColourImage errorMap(const LabelGrid& labels, const TruthImage& truth, double scale, int border, int offset,
                     const GreyImage* background);

// What the figures suggest when they look like a mistake of the command
// line rather than of the matching, as a sentence; empty when they look
// plausible. Checks the scale (the one that would fit the labels best) and
// the order of the images.
std::string scoreWarning(const LabelGrid& labels, const TruthImage& truth, double scale, int border, int offset);

}  // namespace quillmar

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
  // Of the known pixels, those whose estimate is unknown (infinity in a
  // PFM): bad at every threshold, left out of the mean error.
  std::int64_t unknownEstimates = 0;
};

// A disparity map or a ground truth of any source as numbers, NaN where
// unknown: quillmar's labels (label + offset), a PFM's floats (infinity
// unknown) or an 8- or 16-bit image's values (0 unknown in a truth).
struct DisparityValues {
  int width = 0;
  int height = 0;
  std::vector<double> values;  // row-major
};

DisparityValues labelValues(const LabelGrid& labels, int offset);
// The truth's values as stored (0: unknown); score divides them by scale.
DisparityValues truthValues(const TruthImage& truth);
// Non-finite values unknown; divisor 1 keeps the values as they are.
DisparityValues floatValues(const std::vector<float>& values, int width, int height, double divisor = 1.0);
// An image of an estimate (disparity x divisor), every pixel known.
DisparityValues imageValues(const TruthImage& image, double divisor);

// Which pixels are scored: truth known, outside the border, and nonzero in
// mask when one is given (of the same size).
struct ScoreRegion {
  int border = 0;
  const std::vector<std::uint8_t>* mask = nullptr;
};

// error = |estimate - truth / scale|; errors above threshold count as bad.
DisparityScore scoreDisparity(const DisparityValues& estimate, const DisparityValues& truth, double scale,
                              const ScoreRegion& region, double threshold = 1.0);
// KITTI's D1: the share of scored pixels whose error is above 3 and above
// 5 % of the truth's disparity (as a count of bad pixels in the score).
DisparityScore scoreD1(const DisparityValues& estimate, const DisparityValues& truth, double scale,
                       const ScoreRegion& region);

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
ColourImage errorMap(const DisparityValues& estimate, const DisparityValues& truth, double scale,
                     const ScoreRegion& region, const GreyImage* background);

// What the figures suggest when they look like a mistake of the command
// line rather than of the matching, as a sentence; empty when they look
// plausible. Checks the scale (the one that would fit the labels best) and
// the order of the images.
std::string scoreWarning(const LabelGrid& labels, const TruthImage& truth, double scale, int border, int offset);
// The same for any estimate and truth. Before the scale it checks whether
// the estimate piles up at its largest disparity where the truth lies
// beyond it: a range that ran out, which no --scale explains.
std::string scoreWarning(const DisparityValues& estimate, const DisparityValues& truth, double scale,
                         const ScoreRegion& region);

}  // namespace quillmar

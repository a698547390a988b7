/*
 * Turns label text, label grids, images and float maps into one form, a grid of doubles with NaN
 * for unknown, and measures how far an estimate lies from a ground truth. The LabelGrid overloads
 * convert their input and forward to the DisparityValues ones, so each measure has a single
 * implementation. Both scores and part of the warning visit pixels through forScoredPixels;
 * errorMap and the medians in scoreWarning repeat its conditions and have to change with it. Truth
 * values stay as stored and are divided by scale only when compared. Estimate, mask and truth
 * share one index built from the truth's width, so their sizes must agree beforehand.
 */
#include "evaluation/disparity_score.h"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "io/number_text.h"

namespace quillmar {
namespace {

// The line feed is left out because it ends a row in parseLabelText. The carriage return counts as
// blank, so CR LF and LF files read alike.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Appends labels row by row and fixes the width from the first row that has labels: "0  1", a
// blank line, "2  3" gives width 2, height 2 and labels 0 1 2 3. After a failure grid may still
// hold the labels read so far, so use it only when the result is true.
bool parseLabelText(const std::string& text, LabelGrid& grid, std::string& error) {
  grid = LabelGrid();
  const char* cursor = text.data();
  const char* const end = text.data() + text.size();
  int lineNumber = 0;
  while (cursor < end) {
    // Blank lines are counted too, so the number in an error message is the line's place in the
    // text.
    ++lineNumber;
    int count = 0;
    while (cursor < end && *cursor != '\n') {
      if (isBlank(*cursor)) {
        ++cursor;
        continue;
      }
      int label = 0;
      auto [next, problem] = std::from_chars(cursor, end, label);
      // from_chars stops at the first character that is not part of the number, so what follows
      // must be checked: "3.5" reads as 3 and is rejected at the point. A value too large for int
      // is reported through problem, and "-1" parses but fails the sign test.
      if (problem != std::errc() || label < 0 || (next < end && !isBlank(*next) && *next != '\n')) {
        error = "line " + std::to_string(lineNumber) + " holds something other than labels";
        return false;
      }
      grid.labels.push_back(label);
      ++count;
      cursor = next;
    }
    if (cursor < end) ++cursor;  // the line feed
    if (count == 0) continue;
    if (grid.height == 0) {
      grid.width = count;
    } else if (count != grid.width) {
      error = "line " + std::to_string(lineNumber) + " has " + std::to_string(count) + " labels, the first row has " +
              std::to_string(grid.width);
      return false;
    }
    ++grid.height;
  }
  // Empty text and text of blank lines alone end up here, so a successful parse has at least one
  // row and one column.
  if (grid.height == 0) {
    error = "no labels found";
    return false;
  }
  return true;
}

DisparityValues labelValues(const LabelGrid& labels, int offset) {
  DisparityValues values{labels.width, labels.height, std::vector<double>(labels.labels.size())};
  for (std::size_t i = 0; i < labels.labels.size(); ++i) values.values[i] = offset + labels.labels[i];
  return values;
}

DisparityValues truthValues(const TruthImage& truth) {
  DisparityValues values{truth.width, truth.height, std::vector<double>(truth.values.size())};
  for (std::size_t i = 0; i < truth.values.size(); ++i)
    values.values[i] = truth.values[i] == 0 ? std::nan("") : static_cast<double>(truth.values[i]);
  return values;
}

DisparityValues floatValues(const std::vector<float>& floats, int width, int height, double divisor) {
  DisparityValues values{width, height, std::vector<double>(floats.size())};
  for (std::size_t i = 0; i < floats.size(); ++i)
    values.values[i] = std::isfinite(floats[i]) ? floats[i] / divisor : std::nan("");
  return values;
}

DisparityValues imageValues(const TruthImage& image, double divisor) {
  DisparityValues values{image.width, image.height, std::vector<double>(image.values.size())};
  // Zero stays an ordinary disparity here, unlike in truthValues, where it becomes NaN.
  for (std::size_t i = 0; i < image.values.size(); ++i) values.values[i] = image.values[i] / divisor;
  return values;
}

namespace {

// Calls visit(i, error) for each scored pixel, error NaN where the
// estimate is unknown. The truth's value over scale, then the difference:
// the order of the figures score has always printed.
template <class Visit>
void forScoredPixels(const DisparityValues& estimate, const DisparityValues& truth, double scale,
                     const ScoreRegion& region, Visit visit) {
  // A border of half the width or height or more leaves the loops empty: visit is never called and
  // knownPixels stays 0.
  const int border = region.border;
  for (int y = border; y < truth.height - border; ++y) {
    for (int x = border; x < truth.width - border; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * truth.width + x;
      // An unknown truth is skipped, but an unknown estimate is not: its NaN passes through the
      // subtraction and fabs to visit, which must handle it.
      if (std::isnan(truth.values[i]) || (region.mask && (*region.mask)[i] == 0)) continue;
      visit(i, std::fabs(estimate.values[i] - truth.values[i] / scale));
    }
  }
}

}  // namespace

DisparityScore scoreDisparity(const DisparityValues& estimate, const DisparityValues& truth, double scale,
                              const ScoreRegion& region, double threshold) {
  DisparityScore score;
  double errorSum = 0.0;
  forScoredPixels(estimate, truth, scale, region, [&](std::size_t, double error) {
    ++score.knownPixels;
    // Needs its own branch: NaN > threshold is false, so the pixel would pass as good, and adding
    // NaN would spoil errorSum for the whole image.
    if (std::isnan(error)) {
      ++score.unknownEstimates;
      ++score.badPixels;
      return;
    }
    if (error > threshold) ++score.badPixels;
    errorSum += error;
  });
  const std::int64_t measured = score.knownPixels - score.unknownEstimates;
  // With no measured pixel the mean keeps its initial 0, which avoids dividing by zero.
  if (measured > 0) score.meanAbsoluteError = errorSum / static_cast<double>(measured);
  return score;
}

// Both limits must be exceeded. At a true disparity of 100 the 5 % limit is 5, so an error of 4 is
// not bad; at 40 it is 2, so the limit of 3 decides and an error of 3.5 is bad. The mean error is
// not computed and stays 0.
DisparityScore scoreD1(const DisparityValues& estimate, const DisparityValues& truth, double scale,
                       const ScoreRegion& region) {
  DisparityScore score;
  forScoredPixels(estimate, truth, scale, region, [&](std::size_t i, double error) {
    ++score.knownPixels;
    if (std::isnan(error)) {
      ++score.unknownEstimates;
      ++score.badPixels;
    } else if (error > 3.0 && error > 0.05 * (truth.values[i] / scale)) {
      ++score.badPixels;
    }
  });
  return score;
}

DisparityScore scoreDisparity(const LabelGrid& labels, const TruthImage& truth, double scale, int border,
                              int offset, double threshold) {
  return scoreDisparity(labelValues(labels, offset), truthValues(truth), scale, ScoreRegion{border, nullptr},
                        threshold);
}

ColourImage errorMap(const LabelGrid& labels, const TruthImage& truth, double scale, int border, int offset,
                     const GreyImage* background) {
  return errorMap(labelValues(labels, offset), truthValues(truth), scale, ScoreRegion{border, nullptr}, background);
}

ColourImage errorMap(const DisparityValues& estimate, const DisparityValues& truth, double scale,
                     const ScoreRegion& region, const GreyImage* background) {
  ColourImage map;
  map.width = truth.width;
  map.height = truth.height;
  map.channels = 3;
  map.pixels.resize(static_cast<std::size_t>(map.width) * map.height * 3);
  const bool under = background && background->width == truth.width && background->height == truth.height;
  const int border = region.border;
  for (int y = 0; y < truth.height; ++y) {
    for (int x = 0; x < truth.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * truth.width + x;
      std::uint8_t* out = map.pixels.data() + i * 3;  // blue, green, red
      const int grey = under ? background->pixels[i] : 128;
      // The conditions of forScoredPixels, tested per pixel because the unscored pixels need a
      // colour as well.
      const bool scored = !std::isnan(truth.values[i]) && (!region.mask || (*region.mask)[i] != 0) && x >= border &&
                          y >= border && x < truth.width - border && y < truth.height - border;
      // An unknown estimate is bad (NaN > 1 is false).
      const double error = std::fabs(estimate.values[i] - truth.values[i] / scale);
      if (scored && !(error <= 1.0)) {
        out[0] = 0;
        out[1] = 0;
        out[2] = 255;
        continue;
      }
      // Scored pixels at 60 % brightness, the others at 25 %, so the red
      // stands out and unscored regions are told apart.
      const auto level = static_cast<std::uint8_t>(scored ? grey * 3 / 5 : grey / 4);
      // Equal channels give a grey: the mid grey 128 becomes 76 where scored and 32 elsewhere.
      out[0] = out[1] = out[2] = level;
    }
  }
  return map;
}

namespace {

// Takes a copy because nth_element reorders it. The input must not be empty. An even count gives
// the upper of the two middle values, 3 for 1 2 3 4.
double median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Above this share of the known pixels, piled at the largest disparity of
// the map with the truth beyond it, the range ran out.
constexpr double kRanOutShare = 0.02;

}  // namespace

std::string scoreWarning(const LabelGrid& labels, const TruthImage& truth, double scale, int border, int offset) {
  return scoreWarning(labelValues(labels, offset), truthValues(truth), scale, ScoreRegion{border, nullptr});
}

std::string scoreWarning(const DisparityValues& estimate, const DisparityValues& truth, double scale,
                         const ScoreRegion& region) {
  // Uses the default threshold of 1. A warning needs more than half of the known pixels to be bad;
  // exactly half gives none.
  const DisparityScore score = scoreDisparity(estimate, truth, scale, region);
  if (score.knownPixels == 0 || 2 * score.badPixels <= score.knownPixels) return {};

  // The scale under which the typical label meets the typical truth.
  std::vector<double> disparities, values;
  double largest = 0.0, smallest = std::numeric_limits<double>::infinity();
  const int border = region.border;
  for (int y = border; y < truth.height - border; ++y) {
    for (int x = border; x < truth.width - border; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * truth.width + x;
      if (std::isnan(estimate.values[i])) continue;
      // The range is taken before the truth and mask are tested, so it covers every known estimate
      // inside the border, scored or not.
      largest = std::max(largest, estimate.values[i]);
      smallest = std::min(smallest, estimate.values[i]);
      if (std::isnan(truth.values[i]) || (region.mask && (*region.mask)[i] == 0)) continue;
      // Both lists grow together, so the two medians describe the same pixels.
      disparities.push_back(estimate.values[i]);
      values.push_back(truth.values[i]);
    }
  }
  // Reached when every scored estimate is unknown; past this point the medians have input and
  // smallest is finite.
  if (disparities.empty()) return {};
  const std::string bad =
      decimals(100.0 * static_cast<double>(score.badPixels) / static_cast<double>(score.knownPixels), 1);

  // Pixels piled at the top (more than three times the share of an average
  // disparity of the map's range) whose truth lies beyond it: a range
  // that ended inside the scene, which no scale of the truth explains.
  std::int64_t ranOut = 0;
  forScoredPixels(estimate, truth, scale, region, [&](std::size_t i, double) {
    // An unknown estimate compares false and is not counted.
    if (estimate.values[i] >= largest - 0.5 && truth.values[i] / scale > largest + 1.0) ++ranOut;
  });
  const double span = std::max(1.0, std::floor(largest - smallest) + 1.0);
  const double known = static_cast<double>(score.knownPixels);
  // The stricter limit decides. Estimates from 0 to 15 give a span of 16, so more than 3/16 or
  // 18.75 % of the known pixels must be piled up; from 0 to 255 that share is about 1.2 %, and the
  // 2 % of kRanOutShare applies.
  if (static_cast<double>(ranOut) > kRanOutShare * known && static_cast<double>(ranOut) > 3.0 * known / span) {
    return bad + " % of the known pixels are bad and " + decimals(100.0 * static_cast<double>(ranOut) / known, 1) +
           " % sit at the map's largest disparity, " + scaleText(largest) +
           ", where the truth lies beyond it: were the --labels of the run too few for the scene?";
  }

  const double typicalDisparity = median(disparities);
  if (typicalDisparity > 0.0) {
    double fitted = median(values) / typicalDisparity;
    // Snaps to a whole factor when within 5 %: medians 78 and 10 give 7.8, which becomes 8, while
    // 1.5 stays as it is.
    if (std::fabs(fitted - std::round(fitted)) < 0.05 * fitted) fitted = std::round(fitted);
    const DisparityScore refit = scoreDisparity(estimate, truth, fitted, region);
    // The fitted scale is suggested only if it is more than 20 % away from the given one, leaves
    // under half of the known pixels bad and cuts the bad count to less than half.
    if (fitted > 0.0 && std::fabs(fitted - scale) > 0.2 * scale && 2 * refit.badPixels < score.knownPixels &&
        2 * refit.badPixels < score.badPixels) {
      return bad + " % of the known pixels are bad, " +
             decimals(100.0 * static_cast<double>(refit.badPixels) / static_cast<double>(refit.knownPixels), 1) +
             " % with --scale " + scaleText(fitted) + ": is --scale " + scaleText(scale) +
             " the factor of the ground truth?";
    }
  }
  // Scores again with the largest estimate as threshold, at least 1. Unknown estimates count as
  // bad here too.
  const DisparityScore farOff = scoreDisparity(estimate, truth, scale, region, std::max(largest, 1.0));
  if (2 * farOff.badPixels > score.knownPixels) {
    return "more than half of the known pixels are off by more than the whole label range (" + scaleText(largest) +
           "): is --scale " + scaleText(scale) + " the factor of the ground truth?";
  }
  return bad + " % of the known pixels are bad: were the left and right images swapped, or are the labels "
               "offset (--min-disparity)?";
}

}  // namespace quillmar

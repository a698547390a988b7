#include "evaluation/disparity_score.h"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "io/number_text.h"

namespace quillmar {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool parseLabelText(const std::string& text, LabelGrid& grid, std::string& error) {
  grid = LabelGrid();
  const char* cursor = text.data();
  const char* const end = text.data() + text.size();
  int lineNumber = 0;
  while (cursor < end) {
    ++lineNumber;
    int count = 0;
    while (cursor < end && *cursor != '\n') {
      if (isBlank(*cursor)) {
        ++cursor;
        continue;
      }
      int label = 0;
      auto [next, problem] = std::from_chars(cursor, end, label);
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
  if (grid.height == 0) {
    error = "no labels found";
    return false;
  }
  return true;
}

DisparityScore scoreDisparity(const LabelGrid& labels, const TruthImage& truth, double scale, int border,
                              int offset, double threshold) {
  DisparityScore score;
  double errorSum = 0.0;
  for (int y = border; y < truth.height - border; ++y) {
    for (int x = border; x < truth.width - border; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * truth.width + x;
      if (truth.values[i] == 0) continue;
      const double error = std::fabs(offset + labels.labels[i] - truth.values[i] / scale);
      ++score.knownPixels;
      if (error > threshold) ++score.badPixels;
      errorSum += error;
    }
  }
  if (score.knownPixels > 0) score.meanAbsoluteError = errorSum / static_cast<double>(score.knownPixels);
  return score;
}

ColourImage errorMap(const LabelGrid& labels, const TruthImage& truth, double scale, int border, int offset,
                     const GreyImage* background) {
  ColourImage map;
  map.width = truth.width;
  map.height = truth.height;
  map.channels = 3;
  map.pixels.resize(static_cast<std::size_t>(map.width) * map.height * 3);
  const bool under = background && background->width == truth.width && background->height == truth.height;
  for (int y = 0; y < truth.height; ++y) {
    for (int x = 0; x < truth.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * truth.width + x;
      std::uint8_t* out = map.pixels.data() + i * 3;  // blue, green, red
      const int grey = under ? background->pixels[i] : 128;
      const bool scored = truth.values[i] != 0 && x >= border && y >= border && x < truth.width - border &&
                          y < truth.height - border;
      if (scored && std::fabs(offset + labels.labels[i] - truth.values[i] / scale) > 1.0) {
        out[0] = 0;
        out[1] = 0;
        out[2] = 255;
        continue;
      }
      // Scored pixels at 60 % brightness, the others at 25 %, so the red
      // stands out and unscored regions are told apart.
      const auto level = static_cast<std::uint8_t>(scored ? grey * 3 / 5 : grey / 4);
      out[0] = out[1] = out[2] = level;
    }
  }
  return map;
}

namespace {

double median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

std::string scoreWarning(const LabelGrid& labels, const TruthImage& truth, double scale, int border, int offset) {
  const DisparityScore score = scoreDisparity(labels, truth, scale, border, offset);
  if (score.knownPixels == 0 || 2 * score.badPixels <= score.knownPixels) return {};

  // The scale under which the typical label meets the typical truth.
  std::vector<double> disparities, values;
  int largestLabel = 0;
  for (int y = border; y < truth.height - border; ++y) {
    for (int x = border; x < truth.width - border; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * truth.width + x;
      largestLabel = std::max(largestLabel, offset + labels.labels[i]);
      if (truth.values[i] == 0) continue;
      disparities.push_back(offset + labels.labels[i]);
      values.push_back(truth.values[i]);
    }
  }
  const double typicalDisparity = median(disparities);
  const std::string bad =
      decimals(100.0 * static_cast<double>(score.badPixels) / static_cast<double>(score.knownPixels), 1);
  if (typicalDisparity > 0.0) {
    double fitted = median(values) / typicalDisparity;
    if (std::fabs(fitted - std::round(fitted)) < 0.05 * fitted) fitted = std::round(fitted);
    const DisparityScore refit = scoreDisparity(labels, truth, fitted, border, offset);
    if (fitted > 0.0 && std::fabs(fitted - scale) > 0.2 * scale && 2 * refit.badPixels < score.knownPixels &&
        2 * refit.badPixels < score.badPixels) {
      return bad + " % of the known pixels are bad, " +
             decimals(100.0 * static_cast<double>(refit.badPixels) / static_cast<double>(refit.knownPixels), 1) +
             " % with --scale " + scaleText(fitted) + ": is --scale " + scaleText(scale) +
             " the factor of the ground truth?";
    }
  }
  const DisparityScore farOff = scoreDisparity(labels, truth, scale, border, offset, std::max(largestLabel, 1));
  if (2 * farOff.badPixels > score.knownPixels) {
    return "more than half of the known pixels are off by more than the whole label range (" +
           std::to_string(largestLabel) + "): is --scale " + scaleText(scale) + " the factor of the ground truth?";
  }
  return bad + " % of the known pixels are bad: were the left and right images swapped, or are the labels "
               "offset (--min-disparity)?";
}

}  // namespace quillmar

/*
 * Reads a label map from text into a row-major grid and measures it against a truth image. The
 * parser fixes the grid's width from the first row that holds labels and holds every later row to
 * it. The scorer then walks grid and truth with one shared index, so both must have the same size
 * before it is called.
 */
#include "costs/disparity_score.h"

#include <charconv>
#include <cmath>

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
      // from_chars accepts no leading plus sign and stops at the first character that is no digit,
      // so "3.5" stops at the point and is refused by the test of the next character.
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
    // A blank line adds no row, yet it was counted in lineNumber, so messages name the line as an
    // editor shows it.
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

DisparityScore scoreDisparity(const LabelGrid& labels, const TruthImage& truth, double scale, int border) {
  DisparityScore score;
  double errorSum = 0.0;
  for (int y = border; y < truth.height - border; ++y) {
    for (int x = border; x < truth.width - border; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * truth.width + x;
      if (truth.values[i] == 0) continue;
      // With scale 8 a truth value of 40 means disparity 5: label 6 is off by exactly 1 and still
      // good, label 7 is off by 2 and bad.
      const double error = std::fabs(labels.labels[i] - truth.values[i] / scale);
      ++score.knownPixels;
      if (error > 1.0) ++score.badPixels;
      errorSum += error;
    }
  }
  // Without a known pixel the mean stays 0 instead of dividing by zero.
  if (score.knownPixels > 0) score.meanAbsoluteError = errorSum / static_cast<double>(score.knownPixels);
  return score;
}

}  // namespace quillmar

// The window winners and the occlusion prior they lead to.
#include "stereo/occlusion_prior.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "stereo/matching_cost.h"
#include "tests/support/colour_pair.h"

namespace quillmar::testing {
namespace {

// ---------------------------------------------------------------------------
// The occlusion prior: pixels the two views do not confirm lean towards the
// background beside them.

TEST(WindowWinners, CheapestLabelOfTheCostsSummedOverTheWindow) {
  // 3 x 1 pixels, 2 labels. The middle pixel alone prefers label 1, its
  // neighbours prefer label 0 by more.
  const std::vector<float> volume = {0, 5,  //
                                     3, 2,  //
                                     0, 5};
  struct Case {
    int radius;
    std::vector<int> winners;
  };
  auto rowsOf = [](const std::vector<float>& costs, std::size_t rowCells) {
    return [&costs, rowCells](int y, float* row) {
      std::copy_n(costs.begin() + static_cast<std::ptrdiff_t>(rowCells * y), rowCells, row);
    };
  };
  for (const Case& c : {Case{0, {0, 1, 0}}, Case{1, {0, 0, 0}}}) {
    EXPECT_EQ(windowWinners(rowsOf(volume, 6), 3, 1, 2, c.radius), c.winners) << "radius " << c.radius;
  }
  // Clipped at the edges and summed down the columns as well: in a 2 x 2
  // image with radius 1 every pixel sees all four.
  const std::vector<float> square = {1, 0, 1, 0, 1, 0, 0, 9};
  EXPECT_EQ(windowWinners(rowsOf(square, 4), 2, 2, 2, 1), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(windowWinners(rowsOf(square, 4), 2, 2, 2, 0), (std::vector<int>{1, 1, 1, 0}));
  // A column taller than the window: rows are read once each, in turn, and
  // the window moves down over them (label 1 wins from the second row on).
  const std::vector<float> column = {0, 1, 0, 1, 5, 0, 5, 0, 5, 0};
  std::vector<int> read;
  const auto readingRows = [&](int y, float* row) {
    read.push_back(y);
    rowsOf(column, 2)(y, row);
  };
  EXPECT_EQ(windowWinners(readingRows, 1, 5, 2, 1), (std::vector<int>{0, 1, 1, 1, 1}));
  EXPECT_EQ(read, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(OcclusionPrior, HiddenAndOutsidePixelsLeanToTheBackgroundOthersKeepTheirCosts) {
  WorkFolder folder;
  const ColourPair pair = makeColourPair();
  const auto [left, right] = writeAndReadViews(folder, pair);
  StereoCostOptions options;
  options.labelCount = 8;
  const std::vector<float> leaning = stereoCostVolume(makeStereoMatcher(left, right, options));
  options.occlusionPrior = false;
  const std::vector<float> matched = stereoCostVolume(makeStereoMatcher(left, right, options));
  const float full = largestStereoCost(options) * kPriorShare;
  const int w = pair.width, L = 8;
  auto isPrior = [&](const float* costs, int background) {
    for (int l = 0; l < L; ++l) {
      const float expected = full * static_cast<float>(std::min(std::abs(l - background), kPriorKnee)) / kPriorKnee;
      if (costs[l] != expected) return false;
    }
    return true;
  };
  int hidden = 0, hiddenLeaning = 0, outside = 0, outsideLeaning = 0, kept = 0, interior = 0;
  for (int y = 4; y < pair.height - 4; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      const float* costs = leaning.data() + i * L;
      const bool rowOfSquare = y >= kSquareTop + 2 && y < kSquareBottom - 2;
      if (rowOfSquare && x >= kSquareLeft - (kFront - kBackground) && x < kSquareLeft) {
        // Background that the square hides in the right view.
        ++hidden;
        if (isPrior(costs, kBackground)) ++hiddenLeaning;
      } else if (x < kBackground) {
        // The true match lies left of the right image's column 0.
        ++outside;
        if (isPrior(costs, kBackground)) ++outsideLeaning;
      } else if (x >= kBackground + 4 && std::abs(x - kSquareLeft) > 6 && std::abs(x - kSquareRight) > 6) {
        // Away from the outline and the left edge the views agree.
        ++interior;
        if (std::equal(costs, costs + L, matched.data() + i * L)) ++kept;
      }
    }
  }
  // The quick check confirms a few hidden pixels whose summed window still
  // matches well (measured 57 of 64).
  ASSERT_EQ(hidden, 4 * (kSquareBottom - kSquareTop - 4));
  EXPECT_GE(hiddenLeaning, hidden * 3 / 4);
  EXPECT_EQ(outsideLeaning, outside);
  ASSERT_GT(interior, 1000);
  EXPECT_GT(kept, interior * 95 / 100);
  // The plain difference is never changed: --cost ad keeps its tables.
  options.kind = StereoCostKind::absoluteDifference;
  options.truncate = kDifferenceTruncate;
  StereoCostOptions withPrior = options;
  withPrior.occlusionPrior = true;
  EXPECT_EQ(stereoCostVolume(makeStereoMatcher(left, right, withPrior)),
            stereoCostVolume(makeStereoMatcher(left, right, options)));
}

}  // namespace
}  // namespace quillmar::testing

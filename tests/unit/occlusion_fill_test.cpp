// The left-right check and the filling of the pixels it rejects.
#include "stereo/occlusion_fill.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace quillmar::testing {
namespace {

// Left-right check and filling, on a hand-made occlusion: one row, a
// background at disparity 2 and a block in front at disparity 5 over left
// columns 10..15. In the left view columns 7..9 show background that the
// block hides in the right view; the solver gave them nonsense.

DisparityPair handMadeOcclusion(int rows) {
  const int w = 24;
  DisparityPair pair{w, rows, std::vector<int>(static_cast<std::size_t>(w) * rows),
                     std::vector<int>(static_cast<std::size_t>(w) * rows), {}};
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      pair.left[i] = x >= 10 && x < 16 ? 5 : 2;
      // Right pixel x shows the block when left x + 5 is on it.
      pair.right[i] = x + 5 >= 10 && x + 5 < 16 ? 5 : 2;
    }
    pair.left[static_cast<std::size_t>(y) * w + 7] = 9;
    pair.left[static_cast<std::size_t>(y) * w + 8] = 0;
    pair.left[static_cast<std::size_t>(y) * w + 9] = 5;
  }
  return pair;
}

TEST(LeftRightCheck, RejectsHiddenPixelsAndMatchesOutsideTheRightImage) {
  const DisparityPair pair = handMadeOcclusion(1);
  const std::vector<std::uint8_t> consistent = consistentPixels(pair, 0);
  // 0, 1: their matches lie left of the right image. 7: 9 points outside,
  // 8: disparity 0 lands on the block (5), 9: 5 lands on background (2).
  const std::vector<std::uint8_t> expected = {0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(consistent, expected);
  // A tolerance of 3 forgives 9 (5 against 2) but not 8 (0 against 5),
  // and 7's match stays outside.
  const std::vector<std::uint8_t> tolerant = consistentPixels(pair, 3);
  EXPECT_EQ(tolerant[7], 0);
  EXPECT_EQ(tolerant[8], 0);
  EXPECT_EQ(tolerant[9], 1);
}

TEST(OcclusionFill, HiddenPixelsTakeTheBackgroundAndOnlyTheyAreFiltered) {
  const DisparityPair pair = handMadeOcclusion(5);
  const std::vector<std::uint8_t> consistent = consistentPixels(pair, 0);
  for (int window : {1, 3}) {
    const FilledDisparity result = fillInconsistent(pair.left, consistent, pair.width, pair.height, window, 0, 9);
    for (int y = 0; y < pair.height; ++y) {
      for (int x = 0; x < pair.width; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * pair.width + x;
        EXPECT_EQ(result.filled[i], consistent[i] ? 0 : 1);
        // The hidden columns lie between background (2) and the block (5):
        // they take 2. The border columns continue the flat background.
        const int expected = x >= 10 && x < 16 ? 5 : 2;
        EXPECT_EQ(result.disparity[i], expected) << "window " << window << " at " << x << ", " << y;
      }
    }
  }
}

TEST(OcclusionFill, MedianSmoothsFilledStreaksAndLeavesConsistentPixels) {
  // A column of filled pixels where one row's fill took a wrong value: the
  // median over 3 x 3 of the filled map mends it; consistent pixels keep
  // even a value the median would change.
  const int w = 5, h = 5;
  std::vector<int> left(w * h, 4);
  std::vector<std::uint8_t> consistent(w * h, 1);
  for (int y = 0; y < h; ++y) consistent[y * w + 2] = 0;
  left[2 * w + 3] = 9;  // consistent, an outlier its neighbours disagree with
  // Row 2's fill: nearest consistent left is 4, right is 9: the smaller, 4.
  // Make row 1 fill high: both neighbours 7.
  left[1 * w + 1] = 7;
  left[1 * w + 3] = 7;
  const FilledDisparity result = fillInconsistent(left, consistent, w, h, 3, 0, 9);
  EXPECT_EQ(result.disparity[2 * w + 3], 9) << "consistent pixels keep their values";
  EXPECT_EQ(result.disparity[1 * w + 1], 7);
  // Before the median, (2, 1) was 7; its 3 x 3 square holds 7, 7, 7 and
  // six 4s (and 9 is outside it): the median is 4.
  EXPECT_EQ(result.disparity[1 * w + 2], 4);
  for (int y = 0; y < h; ++y) EXPECT_EQ(result.filled[y * w + 2], 1);
}

// The strip at a row's start whose matches fall outside the right image
// continues the slant of the surface next to it.
TEST(OcclusionFill, BorderStripContinuesTheSlantNextToIt) {
  const int w = 80;
  std::vector<int> left(w), truth(w);
  std::vector<std::uint8_t> consistent(w, 1);
  for (int x = 0; x < w; ++x) {
    truth[x] = 30 - x / 8;  // one step every 8 columns: slope -1/8
    left[x] = truth[x];
    if (x < 24) consistent[x] = 0;
  }
  const FilledDisparity result = fillInconsistent(left, consistent, w, 1, 1, 0, 40);
  for (int x = 0; x < 24; ++x) EXPECT_LE(std::abs(result.disparity[x] - truth[x]), 1) << x;
  // Flat copying would leave column 0 at 27, three off.
  EXPECT_GE(result.disparity[0], 29);
}

// A gently slanted plane (one label per 50 columns) whose refined values
// bend towards whole disparities, as fits below a pixel do, and a band of
// 60 columns at the left border without a match. A line through one row's
// first 40 columns follows the bend; the slope shared by the rows around,
// fitted over more columns, carries the plane across the band (a single
// row's line ends 0.13 off at column 0).
TEST(OcclusionFill, WideBorderBandFollowsAGentlePlaneThroughTheBend) {
  const int w = 240, h = 31, band = 60;
  std::vector<float> left(static_cast<std::size_t>(w) * h), truth(left.size());
  std::vector<std::uint8_t> consistent(left.size(), 1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      truth[i] = 60.3f - 0.02f * static_cast<float>(x) + 0.01f * static_cast<float>(y % 3);
      const float whole = std::round(truth[i]);
      left[i] = whole + 0.5f * (truth[i] - whole);
      if (x < band) consistent[i] = 0;
    }
  }
  const FilledRefinedDisparity result = fillInconsistent(left, consistent, w, h, 1, 0, 80);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < band; x += 10) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      EXPECT_NEAR(result.disparity[i], truth[i], 0.05f) << x << ", " << y;
    }
  }
}

}  // namespace
}  // namespace quillmar::testing

// The census signature and the blended colour and census cost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "stereo/matching_cost.h"
#include "tests/support/colour_pair.h"

namespace quillmar::testing {
namespace {

// ---------------------------------------------------------------------------
// The blended cost.

TEST(CensusSignature, OneBitPerWindowPixelDarkerThanTheCentre) {
  // 3 x 3 window around (1, 1): bits in row order without the centre.
  GreyImage image = makeGreyImage(3, 3);
  const std::uint8_t values[] = {10, 50, 90,  //
                                 40, 50, 60,  //
                                 50, 20, 51};
  std::memcpy(image.pixels.data(), values, sizeof values);
  const std::vector<std::uint64_t> signatures = censusSignatures(image, 3);
  // Darker than 50: 10 (bit 0), 40 (bit 3), 20 (bit 6); 50 itself is not.
  EXPECT_EQ(signatures[4], (1u << 0) | (1u << 3) | (1u << 6));
  // At the corner (0, 0) the window is clamped: its neighbours outside the
  // image repeat the edge, and 10 is the darkest, so no bit is set.
  EXPECT_EQ(signatures[0], 0u);
  // The window of 7 has 48 bits, all of them used for a bright centre.
  GreyImage spot = makeGreyImage(9, 9);
  spot.pixels[4 * 9 + 4] = 200;
  EXPECT_EQ(censusSignatures(spot, 7)[4 * 9 + 4], (std::uint64_t{1} << 48) - 1);
}

// A colour pair's difference is the mean over the channels; the census part
// counts differing bits; both reach S * T at their truncations.
TEST(AdCensusCost, BlendOfColourDifferenceAndCensusBits) {
  StereoCostOptions options;
  options.truncate = 20.0f;
  options.censusShare = 0.25f;
  options.censusTruncate = 10;
  options.weight = 2.0f;
  options.censusWindow = 5;  // 24 bits
  options.labelCount = 2;
  ColourImage colour = blankColour(1, 1);
  StereoView view{colour, makeGreyImage(1, 1)};
  const StereoMatcher matcher = makeStereoMatcher(view, view, options);
  const int bits = 25;  // codes per difference sum
  auto cost = [&](int sum, int differing) {
    return matcher.costOfCode[static_cast<std::size_t>(sum) * bits + differing];
  };
  EXPECT_EQ(cost(0, 0), 0.0f);
  EXPECT_FLOAT_EQ(cost(6, 0), 2.0f * 0.75f * 2.0f);         // mean difference 2
  EXPECT_FLOAT_EQ(cost(0, 4), 2.0f * 0.25f * 2.0f * 4.0f);  // 20 / 10 per bit
  EXPECT_FLOAT_EQ(cost(765, 24), 2.0f * 20.0f);             // both truncated: S * T
  EXPECT_FLOAT_EQ(cost(90, 0), 2.0f * 0.75f * 20.0f);       // mean 30, truncated at 20
  EXPECT_EQ(largestStereoCost(options), 40.0f);
}

TEST(AdCensusCost, TrueDisparityIsFreeInsideEachSurfaceAndOffsetsFollowTheMinimum) {
  WorkFolder folder;
  const ColourPair pair = makeColourPair();
  const auto [left, right] = writeAndReadViews(folder, pair);
  StereoCostOptions options;
  options.labelCount = 8;
  const std::vector<float> volume = stereoCostVolume(makeStereoMatcher(left, right, options));
  const int w = pair.width, r = options.censusWindow / 2;
  int checked = 0, cheapest = 0;
  for (int y = r; y < pair.height - r; ++y) {
    for (int x = kFront + r + 1; x < w - r; ++x) {
      // Away from the square's outline the whole census window moves as one.
      bool nearOutline = false;
      for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r - kFront; dx <= r + kFront; ++dx) {
          const int xx = x + dx, yy = y + dy;
          if (xx >= 0 && xx < w && yy >= 0 && yy < pair.height && inSquare(xx, yy) != inSquare(x, y))
            nearOutline = true;
        }
      }
      if (nearOutline) continue;
      const float* costs = volume.data() + (static_cast<std::size_t>(y) * w + x) * 8;
      const int d = pair.disparity[static_cast<std::size_t>(y) * w + x];
      ++checked;
      EXPECT_EQ(costs[d], 0.0f) << x << ", " << y;
      if (std::min_element(costs, costs + 8) - costs == d) ++cheapest;
    }
  }
  ASSERT_GT(checked, 1000);
  // Random colours tie with the true match now and then (measured 97 %
  // cheapest, the rest tied).
  EXPECT_GT(cheapest, checked * 95 / 100);

  // With --min-disparity 2, label l is disparity 2 + l.
  options.minDisparity = 2;
  options.labelCount = 6;
  const std::vector<float> shifted = stereoCostVolume(makeStereoMatcher(left, right, options));
  for (int y = 0; y < pair.height; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int l = 0; l < 6; ++l) {
        ASSERT_EQ(shifted[(static_cast<std::size_t>(y) * w + x) * 6 + l],
                  volume[(static_cast<std::size_t>(y) * w + x) * 8 + l + 2]);
      }
    }
  }
}

// Grey pairs keep matching on the grey value; a colour that the grey value
// hides is told apart only in colour.
TEST(AdCensusCost, ColourTellsApartWhatGreyCannot) {
  // Two colours of nearly the same grey: blue-ish and red-ish.
  ColourImage left = blankColour(2, 1), right = blankColour(2, 1);
  const std::uint8_t reddish[] = {60, 90, 200}, bluish[] = {200, 134, 60};
  std::memcpy(left.pixels.data() + 3, reddish, 3);
  std::memcpy(right.pixels.data(), reddish, 3);
  std::memcpy(right.pixels.data() + 3, bluish, 3);
  std::memcpy(left.pixels.data(), bluish, 3);
  WorkFolder folder;
  ASSERT_TRUE(writeColourImage((folder / "l.png").string(), left));
  ASSERT_TRUE(writeColourImage((folder / "r.png").string(), right));
  StereoView l, r;
  ASSERT_TRUE(readStereoView((folder / "l.png").string(), l));
  ASSERT_TRUE(readStereoView((folder / "r.png").string(), r));
  ASSERT_LE(std::abs(l.grey.pixels[0] - l.grey.pixels[1]), 1) << "the two colours look alike in grey";
  StereoCostOptions options;
  options.labelCount = 2;
  options.truncate = 20.0f;
  options.censusWindow = 3;
  options.censusShare = 0.0f;  // the difference term alone
  const std::vector<float> colour = stereoCostVolume(makeStereoMatcher(l, r, options));
  const std::vector<float> grey = stereoCostVolume(makeStereoMatcher(viewOf(l.grey), viewOf(r.grey), options));
  // Pixel 1 (reddish) against right 1 (bluish) at disparity 0, right 0 (reddish) at 1.
  EXPECT_EQ(colour[2 + 1], 0.0f);
  EXPECT_EQ(colour[2 + 0], 20.0f) << "mean channel difference 108, truncated";
  EXPECT_LE(grey[2 + 0], 1.0f);
}

}  // namespace
}  // namespace quillmar::testing

// The warnings that need no ground truth, on small fixtures where each
// cause is present or just absent: a range that ends inside the scene
// against a scene whose nearest surface lies at its end, agreement just
// under and just over the line, a constant image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "stereo/map_warnings.h"

namespace quillmar {
namespace {

constexpr int kWidth = 64, kHeight = 16;

// Texture that matches only at its own shift: a small linear congruential
// generator, so the fixture needs nothing else.
GreyImage texture(std::uint32_t seed) {
  GreyImage image = makeGreyImage(kWidth, kHeight);
  for (std::uint8_t& value : image.pixels) {
    seed = seed * 1664525u + 1013904223u;
    value = static_cast<std::uint8_t>(seed >> 24);
  }
  return image;
}

// The right view of a fronto-parallel plane at disparity shift.
GreyImage shifted(const GreyImage& left, int shift) {
  GreyImage right = makeGreyImage(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      right.pixels[static_cast<std::size_t>(y) * kWidth + x] = left.at(x + shift < kWidth ? x + shift : x, y);
  return right;
}

bool mentions(const std::vector<std::string>& warnings, const std::string& words) {
  for (const std::string& warning : warnings)
    if (warning.find(words) != std::string::npos) return true;
  return false;
}

struct WarningCase {
  const char* name;
  int planeDisparity;   // of the scene
  int labels;           // the range 0 .. labels - 1
  float mapDisparity;   // of every pixel of the map
  double confirmed;     // share of confirmed pixels, the first ones
  bool constantLeft;
  bool swapped, tooFewLabels, constant;  // the warnings expected
};

void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class MapWarnings : public ::testing::TestWithParam<WarningCase> {};

TEST_P(MapWarnings, FireOnTheirCauseAlone) {
  const WarningCase& c = GetParam();
  GreyImage left = texture(7);
  const GreyImage right = shifted(left, c.planeDisparity);
  if (c.constantLeft) left.pixels.assign(left.pixels.size(), 128);
  const std::size_t pixels = left.pixels.size();
  const std::vector<float> disparity(pixels, c.mapDisparity);
  std::vector<std::uint8_t> confirmed(pixels, 0);
  for (std::size_t i = 0; i < static_cast<std::size_t>(c.confirmed * pixels); ++i) confirmed[i] = 1;
  const std::vector<std::string> warnings = disparityMapWarnings(left, right, disparity, confirmed, 0, c.labels);
  EXPECT_EQ(mentions(warnings, "were the left and right images swapped?"), c.swapped);
  EXPECT_EQ(mentions(warnings, "is --labels too small?"), c.tooFewLabels);
  EXPECT_EQ(mentions(warnings, "the left image is nearly constant"), c.constant);
  EXPECT_EQ(warnings.size(), static_cast<std::size_t>(c.swapped + c.tooFewLabels + c.constant));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, MapWarnings,
    ::testing::Values(
        WarningCase{"Plausible", 10, 16, 10.0f, 0.9, false, false, false, false},
        // The plane lies beyond the range: every pixel at the top matches
        // better further on.
        WarningCase{"RangeEndsInsideTheScene", 10, 8, 7.0f, 0.9, false, false, true, false},
        // The plane lies at the end of the range: nothing better beyond.
        WarningCase{"NearestSurfaceAtTheTop", 10, 11, 10.0f, 0.9, false, false, false, false},
        // Refined disparities half a pixel below the top still count.
        WarningCase{"RefinedJustBelowTheTop", 10, 8, 6.5f, 0.9, false, false, true, false},
        WarningCase{"AgreementUnderTheLine", 10, 16, 10.0f, 0.39, false, true, false, false},
        WarningCase{"AgreementOnTheLine", 10, 16, 10.0f, 0.41, false, false, false, false},
        // A constant image explains its own poor agreement.
        WarningCase{"ConstantLeftImage", 10, 16, 10.0f, 0.1, true, false, false, true}),
    [](const ::testing::TestParamInfo<WarningCase>& info) { return info.param.name; });

TEST(MapWarnings, NameTheLabelCountAsTheCallerDoes) {
  const GreyImage left = texture(3);
  const std::vector<float> disparity(left.pixels.size(), 7.0f);
  const std::vector<std::uint8_t> confirmed(left.pixels.size(), 1);
  const std::vector<std::string> warnings =
      disparityMapWarnings(left, shifted(left, 12), disparity, confirmed, 0, 8, MapWarningWords{"labels"});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("at the largest disparity, 7, and match better beyond it: is labels too small?"),
            std::string::npos)
      << warnings[0];
}


// The share of top pixels that match better beyond the range, against the
// plain rule written out here (each disparity beyond in turn, stopping where
// the window leaves the right image): on random texture about half of them
// do, rows of a plane at the top none, and pixels near column 0 have few
// or no disparities beyond; ranges shorter and longer than the vectors'
// block of disparities.
TEST(MapWarnings, ShareAtTheTopFollowsThePlainRule) {
  const auto window = [](const GreyImage& l, const GreyImage& r, int x, int y, int d) -> long {
    if (y < 2 || y + 2 >= l.height || x - 2 < 0 || x + 2 >= l.width || x - d - 2 < 0 || x - d + 2 >= l.width)
      return -1;
    long sum = 0;
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx) sum += std::abs(l.at(x + dx, y + dy) - r.at(x + dx - d, y + dy));
    return sum;
  };
  // Ranges from 0, and ranges wholly below 0 (a verged pair's), where the
  // window at the largest disparity lies right of the pixel and leaves the
  // right image near its right edge.
  struct Range {
    int minDisparity, labels;
  };
  for (const Range range : {Range{0, 2}, Range{0, 5}, Range{0, 16}, Range{0, 17}, Range{0, 40}, Range{-24, 8},
                            Range{-40, 20}}) {
    const int labels = range.labels;
    const int largest = range.minDisparity + labels - 1;
    const GreyImage left = texture(11);
    GreyImage right = texture(29);
    // Rows 6 to 9 show a plane at the largest disparity.
    for (int y = 6; y < 10; ++y)
      for (int x = std::max(0, -largest); x + largest < kWidth; ++x)
        right.pixels[static_cast<std::size_t>(y) * kWidth + x] = left.at(x + largest, y);
    const std::vector<float> disparity(left.pixels.size(), static_cast<float>(largest));
    const std::vector<std::uint8_t> confirmed(left.pixels.size(), 1);
    std::size_t better = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const long atTop = window(left, right, x, y, largest);
        if (atTop < 0) continue;
        for (int d = largest + 1; d <= largest + labels; ++d) {
          const long beyond = window(left, right, x, y, d);
          if (beyond < 0) break;
          if (beyond < atTop) {
            ++better;
            break;
          }
        }
      }
    ASSERT_GT(better, 0u) << range.minDisparity << " + " << labels;
    char share[32];
    std::snprintf(share, sizeof share, "%.1f %% of the confirmed pixels",
                  100.0 * static_cast<double>(better) / static_cast<double>(left.pixels.size()));
    const std::vector<std::string> warnings =
        disparityMapWarnings(left, right, disparity, confirmed, range.minDisparity, labels);
    EXPECT_TRUE(mentions(warnings, share)) << range.minDisparity << " + " << labels << ": " << (warnings.empty() ? "none" : warnings.back());
  }
}

}  // namespace
}  // namespace quillmar

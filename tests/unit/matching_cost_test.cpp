// The plain matching cost on one-row pairs: truncation, weight, matches
// clamped to column 0, and the Birchfield-Tomasi dissimilarity.
#include "stereo/matching_cost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "evaluation/synthetic_scene.h"
#include "imaging/images.h"

namespace quillmar::testing {
namespace {

GreyImage rowImage(const std::vector<int>& values) {
  GreyImage image = makeGreyImage(static_cast<int>(values.size()), 1);
  for (std::size_t i = 0; i < values.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(values[i]);
  return image;
}

// The costs of a one-row pair, as the table and the disparity command get
// them.
std::vector<float> costsOf(const GreyImage& left, const GreyImage& right, const StereoCostOptions& options) {
  return stereoCostVolume(makeStereoMatcher(viewOf(left), viewOf(right), options));
}

StereoCostOptions plainDifference(int labelCount, float truncate) {
  StereoCostOptions options;
  options.kind = StereoCostKind::absoluteDifference;
  options.labelCount = labelCount;
  options.truncate = truncate;
  return options;
}

TEST(StereoCost, TruncatedWeightedDifferenceWithMatchesClampedToColumnZero) {
  // The right row is the left one moved one pixel to the left.
  const GreyImage left = rowImage({10, 50, 90, 200});
  const GreyImage right = rowImage({50, 90, 200, 30});
  StereoCostOptions options = plainDifference(3, 1000.0f);
  std::vector<float> costs = costsOf(left, right, options);
  // Pixel x, disparity l compares left[x] with right[max(x - l, 0)].
  EXPECT_EQ(costs, (std::vector<float>{40, 40, 40,  // 10 against 50, 50, 50
                                       40, 0, 0,    // 50 against 90, 50, 50
                                       110, 0, 40,  // 90 against 200, 90, 50
                                       170, 0, 110}));

  options.truncate = 25.0f;
  options.weight = 2.0f;
  costs = costsOf(left, right, options);
  EXPECT_EQ(costs, (std::vector<float>{50, 50, 50, 50, 0, 0, 50, 0, 50, 50, 0, 50}));
}

// A right row sampled half a pixel away from the left one: the plain
// difference is large at every disparity, Birchfield-Tomasi finds the two
// disparities around the true one practically free.
TEST(StereoCost, BirchfieldTomasiIgnoresHalfPixelSampling) {
  const int w = 200, shift = 3, L = 8;
  SplitMix64 generator{7};
  std::vector<int> dots(w + 1), leftValues(w), rightValues(w);
  for (int& value : dots) value = static_cast<int>(nextRandom(generator) >> 56);
  for (int x = 0; x < w; ++x) {
    rightValues[x] = dots[x];
    // The left camera sees, at x, the scene point half way between right x - 3 and x - 2.
    const int a = dots[std::max(x - shift, 0)], b = dots[std::max(x - shift + 1, 0)];
    leftValues[x] = (a + b) / 2;
  }
  const GreyImage left = rowImage(leftValues), right = rowImage(rightValues);
  StereoCostOptions options = plainDifference(L, 255.0f);
  const std::vector<float> plain = costsOf(left, right, options);
  options.birchfieldTomasi = true;
  const std::vector<float> sampling = costsOf(left, right, options);

  double plainBest = 0.0, samplingBest = 0.0;
  for (int x = L; x < w - 1; ++x) {
    const std::size_t i = static_cast<std::size_t>(x) * L;
    plainBest += std::min(plain[i + shift], plain[i + shift - 1]);
    samplingBest += std::min(sampling[i + shift], sampling[i + shift - 1]);
    for (int l = 0; l < L; ++l) EXPECT_LE(sampling[i + l], plain[i + l]) << "x " << x << " l " << l;
  }
  const int pixels = w - 1 - L;
  EXPECT_LT(samplingBest / pixels, 0.5);
  EXPECT_GT(plainBest / pixels, 10.0);
}

}  // namespace
}  // namespace quillmar::testing

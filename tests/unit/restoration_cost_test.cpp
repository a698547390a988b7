// The restoration costs: grey levels of the labels and the truncated
// quadratic per grey and label.
#include "restoration/restoration.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmar::testing {
namespace {

TEST(RestoreCost, LevelsSpanTheGreyRange) {
  EXPECT_EQ(restoreLevel(0, 16), 0.0f);
  EXPECT_EQ(restoreLevel(15, 16), 255.0f);
  EXPECT_EQ(restoreLevel(8, 16), 136.0f);
  EXPECT_EQ(restoreLevel(1, 2), 255.0f);
}

TEST(RestoreCost, TruncatedQuadraticPerGreyAndLabel) {
  RestoreCostOptions options;
  options.labelCount = 16;
  const std::vector<float> byGrey = restoreCostsByGrey(options);
  EXPECT_EQ(byGrey[128 * 16 + 8], 64.0f);      // (128 - 136)^2
  EXPECT_EQ(byGrey[128 * 16 + 7], 81.0f);      // (128 - 119)^2
  EXPECT_EQ(byGrey[128 * 16 + 0], 16384.0f);   // 128^2, exactly the default truncation
  EXPECT_EQ(byGrey[0 * 16 + 15], 16384.0f);    // 255^2, truncated
  EXPECT_EQ(byGrey[255 * 16 + 15], 0.0f);

  options.truncate = 100.0f;
  options.weight = 0.5f;
  const std::vector<float> truncated = restoreCostsByGrey(options);
  EXPECT_EQ(truncated[128 * 16 + 8], 32.0f);
  EXPECT_EQ(truncated[128 * 16 + 0], 50.0f);
}

}  // namespace
}  // namespace quillmar::testing

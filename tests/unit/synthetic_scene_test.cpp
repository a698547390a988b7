// The synthetic scenes: the same seed gives the same pair, the truth stays
// within the labels.

#include "evaluation/synthetic_scene.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillmar::testing {
namespace {

TEST(SyntheticScene, SameSeedSameImagesOtherSeedOtherImages) {
  const RenderedPair a = renderScene(makeSyntheticScene(80, 60, 16, 5));
  const RenderedPair b = renderScene(makeSyntheticScene(80, 60, 16, 5));
  const RenderedPair c = renderScene(makeSyntheticScene(80, 60, 16, 6));
  EXPECT_EQ(a.left.pixels, b.left.pixels);
  EXPECT_EQ(a.right.pixels, b.right.pixels);
  EXPECT_EQ(a.disparity, b.disparity);
  EXPECT_NE(a.left.pixels, c.left.pixels);
}

TEST(SyntheticScene, DisparitiesStayWithinTheLabelsAndMostAreKnown) {
  for (int L : {2, 3, 16, 60, 256}) {
    const int w = std::max(64, kSceneWidthPerLabel * (L - 1)), h = 48;
    const RenderedPair pair = renderScene(makeSyntheticScene(w, h, L, 1));
    double low = 1e9, high = -1e9;
    int known = 0;
    for (double d : pair.disparity) {
      // A negative disparity marks a pixel whose truth is not known; counted in, it would pull low
      // below its bound.
      if (d < 0.0) continue;
      ++known;
      low = std::min(low, d);
      high = std::max(high, d);
    }
    EXPECT_GT(known, w * h * 6 / 10) << "L " << L;
    EXPECT_GE(low, L == 2 ? 0.5 : 1.0) << "L " << L;
    EXPECT_LE(high, L - 1.0) << "L " << L;
    // Together with the bound above, this pins the largest disparity to exactly L - 1.
    EXPECT_GE(high, L - 1.0) << "L " << L << ": the nearest box uses the largest disparity";
    // For L 16 the scale must be 17: 15 * 17 is 255, which still fits a byte, while 15 * 18 is
    // 270. For L 60 it is 4, as 59 * 5 is 295.
    const int scale = truthScale(L);
    EXPECT_LE((L - 1) * scale, 255);
    EXPECT_GT((L - 1) * (scale + 1), 255) << "the largest scale that fits";
  }
}

}  // namespace
}  // namespace quillmar::testing

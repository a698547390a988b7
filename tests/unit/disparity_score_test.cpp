// Label text read back, and the score of labels against a ground truth.

#include "evaluation/disparity_score.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::testing {
namespace {

// Checks that label text parses into a row-major grid whatever its spacing and line endings, that
// malformed text is refused with a message naming the cause, and that scoring a grid against
// scaled truth gives the expected counts and mean error.
TEST(LabelText, ReadsWhatQuillmarWrites) {
  LabelGrid grid;
  std::string error;
  for (const char* text : {"0  1  2  \r\n2  2  0  \r\n", "0  1  2  \r\r\n2  2  0  \r\r\n", "0 1 2\n2 2 0",
                           "\n0\t1 2\n\n2 2 0\n\n"}) {
    // The grid is reused between texts, so each parse must replace the earlier labels, not add to
    // them.
    ASSERT_TRUE(parseLabelText(text, grid, error)) << error;
    EXPECT_EQ(grid.width, 3);
    EXPECT_EQ(grid.height, 2);
    EXPECT_EQ(grid.labels, (std::vector<int>{0, 1, 2, 2, 2, 0}));
  }
}

TEST(LabelText, RefusesWhatIsNotALabelGrid) {
  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case& c : {Case{"0 1 2\n2 2\n", "line 2 has 2 labels, the first row has 3"},
                        Case{"0 1 x\n", "line 1 holds something other than labels"},
                        Case{"0 1.5\n", "line 1 holds something other than labels"},
                        Case{"0 -1\n", "line 1 holds something other than labels"},
                        Case{" \r\n\r\n", "no labels found"}}) {
    LabelGrid grid;
    std::string error;
    EXPECT_FALSE(parseLabelText(c.text, grid, error)) << c.text;
    EXPECT_EQ(error, c.message) << c.text;
  }
}

TEST(Score, CountsErrorsAboveOneOverKnownPixelsInsideTheBorder) {
  // 4 x 3 labels against truth stored x 4; 0 is unknown.
  LabelGrid labels{4, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  // Truth is divided by the scale before comparing: 24 / 4 = 6 against label 4 is an error of 2.
  TruthImage truth{4, 3, {4, 0, 12, 24, 20, 22, 40, 34, 0, 40, 44, 47}};
  // Errors: 0, -, 0, 2 | 0, 0.5, 3, 0.5 | -, 0, 0, 0.25
  const DisparityScore all = scoreDisparity(labels, truth, 4.0, 0);
  EXPECT_EQ(all.knownPixels, 10);
  EXPECT_EQ(all.badPixels, 2);
  // The mean divides by the 10 known pixels, not all 12.
  EXPECT_DOUBLE_EQ(all.meanAbsoluteError, (2 + 0.5 + 3 + 0.5 + 0.25) / 10);

  // A border of 1 drops the outer rows and columns, leaving labels 6 and 7 against 5.5 and 10.
  const DisparityScore inner = scoreDisparity(labels, truth, 4.0, 1);  // pixels (1,1), (2,1)
  EXPECT_EQ(inner.knownPixels, 2);
  EXPECT_EQ(inner.badPixels, 1);
  EXPECT_DOUBLE_EQ(inner.meanAbsoluteError, (0.5 + 3) / 2);
}

}  // namespace
}  // namespace quillmar::testing

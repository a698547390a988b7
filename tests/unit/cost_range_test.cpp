// The bound on meaningful costs, as quillmar-costs checks what it writes.
#include "tools/quillmar-costs/cost_range.h"

#include <gtest/gtest.h>

#include <cmath>

#include "settings/settings_writer.h"
#include "solver/cost_bound.h"

namespace quillmar::testing {
namespace {

// The bound on meaningful costs is one float, 1e30f, and both tools take a
// cost equal to it as within: quillmar-costs writes it and quillmar does not
// name it. The next float up is beyond for both.
TEST(CostRange, TheBoundItselfIsWithinAndTheNextFloatUpIsNot) {
  RunSettings settings;
  settings.c_cost = 1.0f;
  settings.d_cost = 2.0f;
  const float above = std::nextafter(kLargestMeaningfulCost, INFINITY);
  for (float cost : {kLargestMeaningfulCost, -kLargestMeaningfulCost, 1e30f}) {
    EXPECT_EQ(costRangeProblem({0.0f, cost}, settings, "--weight S and --truncate T"), "") << cost;
    EXPECT_FALSE(beyondMeaningfulCost(cost)) << cost;
  }
  for (float cost : {above, -above, INFINITY}) {
    EXPECT_NE(costRangeProblem({0.0f, cost}, settings, "--weight S and --truncate T"), "") << cost;
    EXPECT_TRUE(beyondMeaningfulCost(cost)) << cost;
  }
  settings.d_cost = above;
  EXPECT_NE(costRangeProblem({0.0f}, settings, "--weight S and --truncate T"), "");
}

}  // namespace
}  // namespace quillmar::testing

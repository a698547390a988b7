// The text of costs and the writer of text cost tables.

#include "io/cost_table_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "evaluation/synthetic_scene.h"
#include "tests/support/cost_table_text.h"
#include "tests/support/run_tool.h"

namespace quillmar::testing {
namespace {

// Checks that cost text parses back to the same float bits and that a table file holds exactly the
// lines appended to it. The text tests format into a stack buffer and take the pointer formatCost
// returns as the end of the text. The writer tests open a table in a work folder, append, close,
// and only then read the file, since appended text may still sit in the write buffer until the
// close.
std::uint32_t bitsOf(float value) { return std::bit_cast<std::uint32_t>(value); }

// atof needs a terminated string, so the range is copied into one first. It parses to double, and
// the cast then rounds to float.
float readBack(const char* begin, const char* end) {
  return static_cast<float>(std::atof(std::string(begin, end).c_str()));
}

TEST(CostText, EveryKindOfFloatReadsBackToTheSameBits) {
  std::vector<float> values = {0.0f, 1.0f, 20.0f, 255.0f, 9999999.0f, 0.5f, 127.5f, 7.4f, 0.37f * 13.0f,
                               1e-4f, 9.99e-5f, 1e7f, 1.0e7f + 1.0f, 3.4028235e38f, 1.17549435e-38f, 1.4e-45f,
                               -3.25f, -1e-20f, 16384.0f, 0.1f, 1.0f / 3.0f};
  // Random bit patterns over the whole finite range.
  SplitMix64 generator{12345};
  // Infinities and NaNs are dropped without being counted, so the loop ends with exactly 200000
  // finite values, the fixed ones included.
  while (values.size() < 200000) {
    const float value = std::bit_cast<float>(static_cast<std::uint32_t>(nextRandom(generator)));
    if (std::isfinite(value)) values.push_back(value);
  }
  char text[kMaxCostChars];
  for (float value : values) {
    const char* const end = formatCost(text, value);
    ASSERT_LT(end - text, static_cast<std::ptrdiff_t>(kMaxCostChars));
    // Minus zero compares equal to 0.0f, so it is expected to read back as plus zero; every other
    // value must keep its sign and last bit.
    ASSERT_EQ(bitsOf(readBack(text, end)), bitsOf(value == 0.0f ? 0.0f : value))
        << std::string(text, static_cast<std::size_t>(end - text)) << " for " << value;
  }
}

TEST(CostText, WholeCostsAreWrittenAsPlainIntegers) {
  char text[kMaxCostChars];
  EXPECT_EQ(std::string(text, formatCost(text, 0.0f)), "0");
  EXPECT_EQ(std::string(text, formatCost(text, 20.0f)), "20");
  EXPECT_EQ(std::string(text, formatCost(text, 16384.0f)), "16384");
  EXPECT_EQ(std::string(text, formatCost(text, 12.5f)), "12.5");
}

// The three ways of writing lines give the same text.
TEST(CostTableWriter, LinesFromCostsTokensAndTextAgree) {
  WorkFolder folder;
  const std::vector<float> costs = {3.0f, 0.5f, 20.0f, 7.4f};
  const CostTokens tokens = makeCostTokens({0.0f, 0.5f, 3.0f, 7.4f, 20.0f});
  // Codes index the token list: 2, 1, 4, 3 pick 3, 0.5, 20, 7.4, the same row as costs.
  const unsigned short codes[] = {2, 1, 4, 3};

  CostTableWriter writer;
  ASSERT_TRUE(openCostTable(writer, (folder / "t.txt").string()));
  appendPixelCosts(writer, costs.data(), 4);
  appendPixelTokens(writer, tokens, codes, 4);
  appendText(writer, costLine(costs.data(), 4));
  appendPixelCosts(writer, costs.data(), 1);
  ASSERT_TRUE(closeCostTable(writer));
  EXPECT_EQ(folder.read("t.txt"), "3 0.5 20 7.4\n3 0.5 20 7.4\n3 0.5 20 7.4\n3\n");
}

// Far more text than the write buffer holds arrives whole and in order.
TEST(CostTableWriter, LargeTablesArriveWhole) {
  WorkFolder folder;
  CostTableWriter writer;
  ASSERT_TRUE(openCostTable(writer, (folder / "t.txt").string()));
  const int pixels = 100000;
  std::vector<float> costs(16);
  for (int i = 0; i < pixels; ++i) {
    // Whole numbers below 1000 plus a quarter are exact in float, so the values read back can be
    // compared with equality.
    for (int k = 0; k < 16; ++k) costs[k] = static_cast<float>((i + k) % 1000) + 0.25f;
    appendPixelCosts(writer, costs.data(), 16);
  }
  ASSERT_TRUE(closeCostTable(writer));
  Table table;
  ASSERT_TRUE(parseTable(folder.read("t.txt"), pixels, 16, table));
  // Samples the start, middle and end, so lost or shifted text shows: pixel 54321 at label 5 must
  // hold 326.25, the last pixel 4.25.
  for (int i : {0, 1, 54321, pixels - 1}) {
    EXPECT_EQ(table.values[static_cast<std::size_t>(i) * 16 + 5], static_cast<float>((i + 5) % 1000) + 0.25f);
  }
}

TEST(CostTableWriter, ReportsAFileItCannotCreate) {
  CostTableWriter writer;
  EXPECT_FALSE(openCostTable(writer, "/nonexistent-folder/t.txt"));
}

}  // namespace
}  // namespace quillmar::testing

// The row parser on its own: hand-picked lines around the edges of its fast
// path (token lengths, digit counts, signs, points, exponents) and of the
// delimiter rules, each compared slot by slot with what the line rules give.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "io/table_parser.h"

namespace quillmar {
namespace {

constexpr float kUntouched = -777.0f;

struct RowCase {
  const char* name;
  std::string line;  // as the reader hands it over: with its line feed, when there is one
  int perRow;
  std::vector<float> expected;  // kUntouched marks a slot the line must not write
};

std::vector<float> parsed(const RowCase& c) {
  // The fast path may look 72 characters past the line; the reader always
  // has that many valid characters behind it or stops the fast path.
  std::string buffer = c.line + std::string(80, 'z');
  std::vector<float> row(c.perRow, kUntouched);
  parseTableRow(buffer.data(), buffer.data() + c.line.size(), buffer.data() + buffer.size(), row.data(), c.perRow);
  return row;
}

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

class RowParser : public testing::TestWithParam<RowCase> {};

TEST_P(RowParser, GivesTheSlotsOfTheLineRules) {
  const RowCase& c = GetParam();
  const std::vector<float> row = parsed(c);
  ASSERT_EQ(row.size(), c.expected.size());
  for (std::size_t j = 0; j < row.size(); ++j) {
    if (std::isnan(c.expected[j])) {
      EXPECT_TRUE(std::isnan(row[j])) << "slot " << j;
    } else {
      EXPECT_EQ(bits(row[j]), bits(c.expected[j])) << "slot " << j << ": " << row[j] << " instead of " << c.expected[j];
    }
  }
}

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Lines, RowParser,
    testing::Values(
        RowCase{"PlainShortDecimals", "1 2.5 -3\n", 3, {1.0f, 2.5f, -3.0f}},
        RowCase{"EightCharacterTokens", "12345678 -1234567 .1234567 1234.567\n", 4,
                {12345678.0f, -1234567.0f, 0.1234567f, 1234.567f}},
        RowCase{"NineCharacterTokensLeaveTheShortForm", "123456789 -12345678 0.12345678\n", 3,
                {123456789.0f, -12345678.0f, 0.12345678f}},
        RowCase{"NineteenDigitsThenTwenty", "1234567890123456789 12345678901234567890\n", 2,
                {1234567890123456789.0f, 12345678901234567890.0f}},
        RowCase{"ManyDigitsAfterThePoint", "0.0000000000000000000000123 0.1000000000000000055511151231257827\n", 2,
                {static_cast<float>(1.23e-23), static_cast<float>(0.1000000000000000055511151231257827)}},
        RowCase{"NegativeZeroKeepsItsSign", "-0 -0.0 0\n", 3, {-0.0f, -0.0f, 0.0f}},
        RowCase{"PointAloneAndTrailingPoint", ". 5. -.5\n", 3, {0.0f, 5.0f, -0.5f}},
        RowCase{"ExponentsAndPlus", "1e3 +2 -2.5E-1 1e\n", 4, {1000.0f, 2.0f, -0.25f, 1.0f}},
        RowCase{"HexInfAndNan", "0x10 inf -Infinity nan(7)\n", 4, {16.0f, kInf, -kInf, kNan}},
        RowCase{"OutOfFloatRange", "1e39 -1e39 1e-50\n", 3, {kInf, -kInf, 0.0f}},
        RowCase{"NumberWithLettersBehind", "12abc 3\n", 2, {12.0f, 3.0f}},
        RowCase{"EveryDelimiter", "1,2;3|4\t5 6\r\n", 6, {1, 2, 3, 4, 5, 6}},
        RowCase{"RunsOfSpacesAndTabs", "  1 \t 2\t\t3\n", 3, {1, 2, 3}},
        RowCase{"DelimiterAfterSpaceIsAnEmptyToken", "1 ,2 3\n", 3, {1, 0, kUntouched}},
        RowCase{"TwoCommasEndTheLine", "1,,2\n", 3, {1, 0, kUntouched}},
        RowCase{"SpacesBetweenTwoDelimitersGiveZeroAndGoOn", "1,  ,2\n", 3, {1, 0, 2}},
        RowCase{"ShortLineWritesOneZero", "1 2\n", 4, {1, 2, 0, kUntouched}},
        RowCase{"EmptyLine", "\n", 2, {0, kUntouched}},
        RowCase{"LastLineWithoutFeed", "7 8", 2, {7, 8}},
        RowCase{"LongerLineThanTheRow", "1 2 3 4\n", 2, {1, 2}},
        RowCase{"NulEndsTheText", std::string("1 2\0 3\n", 7), 3, {1, 2, 0}},
        RowCase{"OtherWhiteSpaceBeforeANumber", "\v5 \f6\n", 2, {5, 6}}),
    [](const testing::TestParamInfo<RowCase>& info) { return std::string(info.param.name); });

// The table of expected slots above is checked against the plain rules too,
// so that a wrong expectation cannot hide a wrong parser.
TEST(RowParser, ExpectationsAgreeWithAtofAndTheSpanFunctions) {
  for (const RowCase& c : {RowCase{"", "1 ,2 3\n", 3, {}}, RowCase{"", "1,  ,2\n", 3, {}},
                           RowCase{"", "12345678 -1234567 .1234567 1234.567\n", 4, {}},
                           RowCase{"", "0x10 inf 1e39 5.\n", 4, {}}}) {
    std::vector<float> plain(c.perRow, kUntouched);
    const std::string text = c.line;
    const char* cursor = text.c_str();
    for (int j = 0; j < c.perRow; ++j) {
      plain[j] = static_cast<float>(std::atof(cursor));
      const std::size_t n = std::strspn(cursor, " \t");
      cursor += n;
      const std::size_t len = std::strcspn(cursor, " \t|,;\n\r");
      cursor += len;
      if (*cursor != '\0') ++cursor;
      if (n + len == 0) break;
    }
    const std::vector<float> fast = parsed(c);
    for (int j = 0; j < c.perRow; ++j) EXPECT_EQ(bits(fast[j]), bits(plain[j])) << c.line << " slot " << j;
  }
}

}  // namespace
}  // namespace quillmar

/*
 * Feeds short texts and hand-filled settings to the reader's functions and pins what comes out.
 * profileInteger and profileReal get bare value text, parseSettings gets whole files, and
 * settingsValid gets the filled structures. Parsing does not reject a file: an unknown smoothness
 * sets unknownChoice, a missing size stays 0, and settingsValid gives the verdict afterwards.
 */
#include "tools/quillmar/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace quillmar {
namespace {

TEST(ProfileInteger, ReadsDecimalPrefixWithOptionalSign) {
  // Out-of-range text stops at the limits of int instead of wrapping. A leading 0 does not mean
  // octal, so 010 is 10, and 0x10 ends at the x and gives 0. The lowest int is spelled -2147483647
  // - 1 because 2147483648 alone does not fit an int.
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"42", 42},         {"010", 10},     {"12abc", 12},  {"-7", -7},
      {"+5", 5},          {"", 0},         {"abc", 0},     {"-", 0},
      {"0x10", 0},        {"99999999999", 2147483647},     {"-99999999999", -2147483647 - 1},
      {"2147483647", 2147483647},          {"-2147483648", -2147483647 - 1},
  };
  for (const Case& c : cases) EXPECT_EQ(profileInteger(c.text, 0), c.expected) << c.text;
  // With 0 as the second argument a fallback looks the same as a parsed zero; 9 tells them apart.
  EXPECT_EQ(profileInteger("none", 9), 9);
}

TEST(ProfileReal, FollowsAtofAndNarrows) {
  EXPECT_EQ(profileReal("2.5"), 2.5f);
  EXPECT_EQ(profileReal("1e3x"), 1000.0f);
  EXPECT_EQ(profileReal("abc"), 0.0f);
  EXPECT_EQ(profileReal(""), 0.0f);
  EXPECT_EQ(profileReal("0.1"), static_cast<float>(0.1));
  // 1e300 fits a double but not a float, so the narrowing gives infinity.
  EXPECT_TRUE(std::isinf(profileReal("1e300")));
}

TEST(ParseSettings, ReadsEveryKeyOfSectionBp) {
  const char* text =
      "[bp]\n"
      "imgW=384\nimgH=288\nimgLevel=16\niterate=5\n"
      "c_cost=1.5\nd_cost=8\n"
      "datacostFile=cost.txt\nboundFile=bound.txt\n"
      "outTxt=labels.txt\noutImg=labels.png\nthreads=3\n";
  RunSettings s = parseSettings(text, nullptr);
  EXPECT_EQ(s.imgW, 384);
  EXPECT_EQ(s.imgH, 288);
  EXPECT_EQ(s.imgLevel, 16);
  EXPECT_EQ(s.iterate, 5);
  EXPECT_EQ(s.c_cost, 1.5f);
  EXPECT_EQ(s.d_cost, 8.0f);
  EXPECT_EQ(s.datacostFile, "cost.txt");
  EXPECT_EQ(s.boundFile, "bound.txt");
  EXPECT_EQ(s.outTxt, "labels.txt");
  EXPECT_EQ(s.outImg, "labels.png");
  EXPECT_EQ(s.threads, 3);
}

TEST(ParseSettings, AcceptsTheUsualFileLayoutVariants) {
  // BOM, CRLF, comments, odd case, blanks and quotes.
  const char* text =
      "\xEF\xBB\xBF; a comment\r\n"
      "# another\r\n"
      "[other]\r\nimgW=1\r\n"
      "  [ BP ]  \r\n"
      "  IMGW \t=\t 640 \r\n"
      "ImgH = \"480\"\r\n"
      "datacostfile = 'my costs.txt'\r\n"
      "outTxt = \"unbalanced\r\n"
      "broken line without equals\r\n"
      "imgW=1\r\n";  // a repeated key: the first wins
  RunSettings s = parseSettings(text, nullptr);
  // 640 shows two rules at once: the 1 under [other] is skipped, and the 1 at the end comes too
  // late.
  EXPECT_EQ(s.imgW, 640);
  EXPECT_EQ(s.imgH, 480);
  EXPECT_EQ(s.datacostFile, "my costs.txt");
  // A quote without its partner stays part of the value; only a matching pair is taken off.
  EXPECT_EQ(s.outTxt, "\"unbalanced");
}

TEST(ParseSettings, KeysOutsideSectionBpAreIgnored) {
  // imgW stands before any section header, and [bpx] only begins like [bp]; the name must match
  // whole.
  RunSettings s = parseSettings("imgW=5\n[bpx]\nimgH=6\n[bp]\nimgLevel=7\n", nullptr);
  EXPECT_EQ(s.imgW, 0);
  EXPECT_EQ(s.imgH, 0);
  EXPECT_EQ(s.imgLevel, 7);
}

TEST(ParseSettings, LongPathsAreKeptWhole) {
  std::string path(5000, 'p');
  RunSettings s = parseSettings("[bp]\noutImg=" + path + ".png\n", nullptr);
  EXPECT_EQ(s.outImg, path + ".png");
}

TEST(ParseSettings, NamesUnknownKeysOfSectionBp) {
  std::ostringstream warnings;
  // The stray key in [x] draws no warning, so the expected text holds one line, for iterat alone.
  RunSettings s = parseSettings("[bp]\niterat=5\n[x]\nstray=1\n", &warnings);
  EXPECT_EQ(s.iterate, 0);
  EXPECT_EQ(warnings.str(), "Quillmar.ini: unknown key \"iterat\" in section [bp] is ignored\n");
}

TEST(SettingsValid, ChecksCountsAndRanges) {
  // Costs and file names keep their defaults, so the outcome rests on these four numbers.
  auto with = [](int w, int h, int l, int it) {
    RunSettings s;
    s.imgW = w, s.imgH = h, s.imgLevel = l, s.iterate = it;
    return settingsValid(s);
  };
  EXPECT_TRUE(with(4, 3, 16, 5));
  EXPECT_TRUE(with(4, 3, 1, 5));     // one label: every pixel gets 0
  EXPECT_TRUE(with(4, 3, 256, -3));  // negative sweeps pass
  EXPECT_FALSE(with(4, 3, 16, 0));
  EXPECT_FALSE(with(0, 3, 16, 1));
  EXPECT_FALSE(with(4, 0, 16, 1));
  EXPECT_FALSE(with(4, 3, 0, 1));
  EXPECT_FALSE(with(-4, 3, 16, 1));
  EXPECT_FALSE(with(4, -3, 16, 1));
  EXPECT_FALSE(with(4, 3, -16, 1));
  EXPECT_FALSE(with(4, 3, 257, 1));
}

// The smoothness key: absent is linear, as every file written before it
// existed; a value no choice names makes the file invalid, as a zero size
// does, and names nothing on the warnings (other bad values do not either).
TEST(ParseSettings, SmoothnessKeyChoosesTheFunctionOrMakesTheFileInvalid) {
  // Sizes and sweeps are valid here, so that the smoothness line alone decides validity.
  const std::string sizes = "[bp]\nimgW=4\nimgH=3\nimgLevel=16\niterate=5\n";
  struct Case {
    const char* line;
    SmoothnessKind kind;
    bool valid;
  };
  const Case cases[] = {
      {"", SmoothnessKind::truncatedLinear, true},
      {"smoothness=linear\n", SmoothnessKind::truncatedLinear, true},
      {"smoothness=quadratic\n", SmoothnessKind::truncatedQuadratic, true},
      {"Smoothness = \"Quadratic\"\n", SmoothnessKind::truncatedQuadratic, true},
      {"smoothness=\n", SmoothnessKind::truncatedLinear, true},  // an empty value is an absent one
      {"smoothness=cubic\n", SmoothnessKind::truncatedLinear, false},
      {"smoothness=quadratic2\n", SmoothnessKind::truncatedLinear, false},
      {"smoothness=1\n", SmoothnessKind::truncatedLinear, false},
  };
  for (const Case& c : cases) {
    std::ostringstream warnings;
    const RunSettings s = parseSettings(sizes + c.line, &warnings);
    EXPECT_EQ(s.smoothness, c.kind) << c.line;
    // A bad value leaves the kind linear, so this flag is what tells it from a real linear.
    EXPECT_EQ(s.unknownChoice, !c.valid) << c.line;
    EXPECT_EQ(settingsValid(s), c.valid) << c.line;
    EXPECT_EQ(warnings.str(), "") << c.line;
  }
}

TEST(PathGiven, NeedsMoreThanFourBytes) {
  EXPECT_FALSE(pathGiven(""));
  EXPECT_FALSE(pathGiven("a.tx"));
  EXPECT_TRUE(pathGiven("ab.tx"));
}

}  // namespace
}  // namespace quillmar

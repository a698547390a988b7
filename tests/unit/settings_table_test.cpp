/*
 * Checks that settings written as text parse back to the same members, and how the shared size
 * check words its faults. A filled RunSettings goes through settingsFileText, with plainReal
 * turning floats into text, then through parseSettings, where an empty warnings stream shows that
 * no key was unknown. The written text is also compared whole, so a change in key order, number
 * form or omission rule fails here.
 */
#include "settings/settings_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>

#include "tools/quillmar/settings.h"
#include "settings/problem_size.h"

namespace quillmar {
namespace {

// std::to_string keeps six decimals, so 12.25 becomes 12.250000 and reads back exactly, while
// 3.0e-7 would come out as 0.000000.
std::string plainReal(float value) { return std::to_string(value); }

RunSettings everyValueGiven() {
  RunSettings s;
  // Nothing here equals its default, so a field that is not carried over cannot pass as one that
  // was.
  s.imgW = 17, s.imgH = 9, s.imgLevel = 200, s.iterate = -4;
  s.c_cost = 0.5f, s.d_cost = 12.25f;
  s.datacostFile = "costs.npy", s.boundFile = "b.txt", s.outTxt = "o.txt", s.outImg = "o.png";
  s.threads = 6;
  s.smoothness = SmoothnessKind::truncatedQuadratic;
  return s;
}

// Every field of the table is read back into the member it was written from.
TEST(SettingsTable, WhatIsWrittenReadsBackIntoTheSameMembers) {
  const RunSettings written = everyValueGiven();
  std::ostringstream warnings;
  const RunSettings read = parseSettings(settingsFileText(written, "a note", plainReal), &warnings);
  EXPECT_EQ(warnings.str(), "");
  EXPECT_EQ(read.imgW, 17);
  EXPECT_EQ(read.imgH, 9);
  EXPECT_EQ(read.imgLevel, 200);
  EXPECT_EQ(read.iterate, -4);
  EXPECT_EQ(read.c_cost, 0.5f);
  EXPECT_EQ(read.d_cost, 12.25f);
  EXPECT_EQ(read.datacostFile, "costs.npy");
  EXPECT_EQ(read.boundFile, "b.txt");
  EXPECT_EQ(read.outTxt, "o.txt");
  EXPECT_EQ(read.outImg, "o.png");
  EXPECT_EQ(read.threads, 6);
  EXPECT_EQ(read.smoothness, SmoothnessKind::truncatedQuadratic);
}

TEST(SettingsTable, WritesInTableOrderAndLeavesOutOnlyAbsentOptionalKeys) {
  RunSettings s = everyValueGiven();
  EXPECT_EQ(settingsFileText(s, "", plainReal),
            "[bp]\nimgW=17\nimgH=9\nimgLevel=200\niterate=-4\nc_cost=0.500000\nd_cost=12.250000\n"
            "datacostFile=costs.npy\nboundFile=b.txt\noutTxt=o.txt\noutImg=o.png\nthreads=6\nsmoothness=quadratic\n");
  // Absent values of the other keys are still written: the file says what the run takes.
  RunSettings absent;
  // At their defaults boundFile, threads and smoothness are left out, while datacostFile, outTxt
  // and outImg stay as empty values.
  EXPECT_EQ(settingsFileText(absent, "made here", plainReal),
            "; made here\n[bp]\nimgW=0\nimgH=0\nimgLevel=0\niterate=0\nc_cost=0.000000\nd_cost=0.000000\n"
            "datacostFile=\noutTxt=\noutImg=\n");
}

TEST(SettingsTable, EachKeyIsKnownToTheReaderInAnyCase) {
  for (const SettingsField& field : kSettingsFields) {
    std::string upper = field.key;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::ostringstream warnings;
    // The value 1 is no smoothness choice, yet it draws no warning: only the key decides here.
    parseSettings("[bp]\n" + upper + "=1\n", &warnings);
    EXPECT_EQ(warnings.str(), "") << field.key;
  }
}

// The one size check that quillmar's settings and the library's calls share.
TEST(ProblemSize, NamesTheFirstRuleBroken) {
  // Width is judged before height and height before labels: -4, 0, 0 breaks all three and names
  // the width.
  struct Case {
    int width, height, labels;
    const char* fault;
  } cases[] = {
      {1, 1, 1, ""},
      {4, 3, 256, ""},
      {0, 3, 16, "width must be at least 1, not 0"},
      {-4, 0, 0, "width must be at least 1, not -4"},
      {4, -3, 0, "height must be at least 1, not -3"},
      {4, 3, 0, "labels must be at least 1, not 0"},
      {4, 3, 257, "labels must be at most 256, not 257"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(problemSizeFault(c.width, c.height, c.labels), c.fault) << c.width << " " << c.height << " " << c.labels;
}

}  // namespace
}  // namespace quillmar

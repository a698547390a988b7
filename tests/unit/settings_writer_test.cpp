// quillmar-costs' settings writer against quillmar's reader.

#include "settings/settings_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <sstream>

#include "tools/quillmar/settings.h"

namespace quillmar::testing {
namespace {

// The writer and the reader share the key names: what one writes, the other
// reads back whole and without an unknown key.
TEST(SettingsWriter, QuillmarReadsBackEveryValueItWrites) {
  RunSettings written = problemSettings(321, 7, 256);
  written.iterate = 13;
  written.c_cost = 0.1f;
  written.d_cost = 3.0e-7f;
  std::ostringstream warnings;
  const RunSettings read = parseSettings(settingsText(written, "made by a test"), &warnings);
  EXPECT_EQ(warnings.str(), "");
  EXPECT_EQ(read.imgW, 321);
  EXPECT_EQ(read.imgH, 7);
  EXPECT_EQ(read.imgLevel, 256);
  EXPECT_EQ(read.iterate, 13);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(read.c_cost), std::bit_cast<std::uint32_t>(0.1f));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(read.d_cost), std::bit_cast<std::uint32_t>(3.0e-7f));
  EXPECT_EQ(read.datacostFile, kCostFileName);
  EXPECT_EQ(read.boundFile, "");
  EXPECT_EQ(read.outTxt, kLabelTextName);
  EXPECT_EQ(read.outImg, kLabelImageName);
  EXPECT_EQ(read.threads, 0);
  EXPECT_EQ(read.smoothness, SmoothnessKind::truncatedLinear);
}

// The smoothness key is written only for a function other than the linear
// one, so every problem made before the key existed is written as it was;
// the quadratic one reads back as itself.
TEST(SettingsWriter, WritesTheSmoothnessOnlyWhenNotLinear) {
  RunSettings settings = problemSettings(4, 3, 2);
  settings.iterate = 5;
  settings.c_cost = 1.0f;
  settings.d_cost = 2.0f;
  const std::string linear = settingsText(settings, "");
  EXPECT_EQ(linear,
            "[bp]\nimgW=4\nimgH=3\nimgLevel=2\niterate=5\nc_cost=1\nd_cost=2\ndatacostFile=cost.txt\n"
            "outTxt=labels.txt\noutImg=labels.png\n");
  settings.smoothness = SmoothnessKind::truncatedQuadratic;
  const std::string quadratic = settingsText(settings, "");
  EXPECT_EQ(quadratic, linear + "smoothness=quadratic\n");
  std::ostringstream warnings;
  const RunSettings read = parseSettings(quadratic, &warnings);
  EXPECT_EQ(warnings.str(), "");
  EXPECT_EQ(read.smoothness, SmoothnessKind::truncatedQuadratic);
  EXPECT_FALSE(read.unknownChoice);
}

}  // namespace
}  // namespace quillmar::testing

// quillmar-costs' settings writer against quillmar's reader.

#include "costs/settings_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <sstream>

#include "app/settings.h"

namespace quillmar::testing {
namespace {

// The writer and the reader share the key names: what one writes, the other
// reads back whole and without an unknown key.
TEST(SettingsWriter, QuillmarReadsBackEveryValueItWrites) {
  ProblemSettings written;
  written.comment = "made by a test";
  written.width = 321;
  written.height = 7;
  written.labelCount = 256;
  written.iterate = 13;
  written.c_cost = 0.1f;
  written.d_cost = 3.0e-7f;
  std::ostringstream warnings;
  const RunSettings read = parseSettings(settingsText(written), &warnings);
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
}

}  // namespace
}  // namespace quillmar::testing

// quillmar-costs SUBCOMMAND --help: choices read as words, flags say their
// default, and the text ends with examples that run as shown.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "tests/support/costs_tool.h"

namespace quillmar::testing {
namespace {

// Checks the help texts of quillmar-costs by running its subcommands in a work folder and
// searching what they print, then runs commands to confirm that the options behave as the help
// says. linesOf splits a text into lines, and examplesOf builds on it to take the commands out of
// the closing examples. Tests that need a stereo pair first run the synthetic subcommand, which
// has to succeed before stereo can read left.png and right.png.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The example lines at the end of a help text, without their indent.
std::vector<std::string> examplesOf(const std::string& help) {
  const std::vector<std::string> lines = linesOf(help);
  std::vector<std::string> examples;
  bool inExamples = false;
  for (const std::string& line : lines) {
    if (line == "Examples:") {
      inExamples = true;
      // A further heading starts the list afresh, so the result belongs to the last one.
      examples.clear();
    } else if (inExamples && line.rfind("  ", 0) == 0) {
      examples.push_back(line.substr(2));
    } else if (inExamples && !line.empty()) {
      // Blank lines are let through, but an unindented line of text empties the result, so the
      // callers' checks for at least one example fail.
      return {};  // something other than examples follows them
    }
  }
  return examples;
}

TEST(CostsHelp, EverySubcommandEndsWithOneOrTwoExamplesOfItself) {
  WorkFolder folder;
  for (const std::string name : {"stereo", "disparity", "restore", "denoise", "synthetic", "score", "render"}) {
    const ToolRun run = runCosts(folder, name + " --help");
    EXPECT_EQ(run.status, 0) << name;
    const std::vector<std::string> examples = examplesOf(run.out);
    EXPECT_GE(examples.size(), 1u) << run.out;
    EXPECT_LE(examples.size(), 2u) << run.out;
    if (!examples.empty()) {
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(examples[0].rfind("quillmar-costs " + name + " ", 0), 0u) << examples[0];
    }
  }
}

TEST(CostsHelp, ChoicesReadAsWordsAndFlagsSayTheirDefault) {
  WorkFolder folder;
  const std::string stereo = runCosts(folder, "stereo --help").out;
  const std::string render = runCosts(folder, "render --help").out;
  for (const char* shown : {"--cost adcensus|ad=adcensus", "--format text|npy=text", "--census-window 3|5|7=7"})
    EXPECT_NE(stereo.find(shown), std::string::npos) << shown << "\n" << stereo;
  // These are the raw forms of choices and flags, none of which may show in the text.
  for (const char* inner : {"ENUM", "->", "{false}", "{true}", "OR {"})
    EXPECT_EQ(stereo.find(inner), std::string::npos) << inner << "\n" << stereo;
  for (const std::string& line : linesOf(stereo)) {
    if (line.rfind("  --bt ", 0) == 0) {
      EXPECT_NE(line.find("(default: off)"), std::string::npos) << line;
    }
    if (line.rfind("  --bounds ", 0) == 0) {
      EXPECT_NE(line.find("(default: on)"), std::string::npos) << line;
    }
  }
  EXPECT_NE(render.find("(default: off)"), std::string::npos) << render;
}

TEST(CostsHelp, ChoicesStillTakeTheirWordsInAnyCase) {
  WorkFolder folder;
  ASSERT_EQ(runCosts(folder, "synthetic --size 32x24 --labels 4 --out .").status, 0);
  for (const char* cost : {"ad", "AD", "adcensus", "AdCensus"})
    EXPECT_EQ(runCosts(folder, std::string("stereo left.png right.png --labels 4 --out o --cost ") + cost).status, 0)
        << cost;
  // The word census is only a part of adcensus, so this shows that a choice must match whole.
  EXPECT_NE(runCosts(folder, "stereo left.png right.png --labels 4 --out o --cost census").status, 0);
}

// The last of --bounds and --no-bounds decides whether bound.txt is written.
TEST(CostsHelp, TheLastOfTheBoundsFlagsWins) {
  WorkFolder folder;
  ASSERT_EQ(runCosts(folder, "synthetic --size 32x24 --labels 4 --out .").status, 0);
  const struct {
    const char* flags;
    bool bounds;
  } cases[] = {{"", true}, {"--no-bounds", false}, {"--no-bounds --bounds", true}, {"--bounds --no-bounds", false}};
  for (const auto& c : cases) {
    // A bound.txt left by the previous case would make a --no-bounds case fail, so each starts
    // without the output folder.
    std::filesystem::remove_all(folder / "o");
    ASSERT_EQ(runCosts(folder, std::string("stereo left.png right.png --labels 4 --out o ") + c.flags).status, 0);
    EXPECT_EQ(folder.exists("o/bound.txt"), c.bounds) << c.flags;
  }
}

TEST(CostsHelp, TheSyntheticExampleRunsAsShown) {
  WorkFolder folder;
  const std::vector<std::string> examples = examplesOf(runCosts(folder, "synthetic --help").out);
  ASSERT_FALSE(examples.empty());
  const std::string prefix = "quillmar-costs ";
  ASSERT_EQ(examples[0].rfind(prefix, 0), 0u);
  // The program's name is cut off because runCosts takes only the arguments; the rest runs exactly
  // as the help prints it, and has to write into demo.
  const ToolRun run = runCosts(folder, examples[0].substr(prefix.size()));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(folder.exists("demo/truth.png") && folder.exists("demo/Quillmar.ini"));
}

}  // namespace
}  // namespace quillmar::testing

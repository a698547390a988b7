// The tool run as a user runs it: in a folder of its own, settings file and
// all, checking standard output byte for byte and the exit status.
#include <gtest/gtest.h>

#include <set>

#include "tests/support/run_tool.h"

namespace quillmar::testing {
namespace {

// Runs the tool in a WorkFolder and compares the ToolRun that comes back, and often the folder's
// contents, with what is expected. One table pairs settings texts with the single message they
// must end in; another lists arguments that must be answered ahead of the settings. Separate tests
// cover the edges between these groups, with writeSolvableProblem where a run has to solve
// something. The keys here carry no section header, so the texts built from them put [bp] in
// front; they must stay above those texts, because strings at namespace scope are built in order
// of definition.
const std::string kValidKeys = "imgW=4\nimgH=3\nimgLevel=2\niterate=2\n";

struct MessageCase {
  const char* name;
  const char* settings;  // null: no settings file at all
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MessageCase; without it a failure would print the struct's raw bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class DriverMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(DriverMessages, PrintsBannerAndOneMessageAndWritesNothing) {
  const MessageCase& c = GetParam();
  WorkFolder folder;
  // Null and "" are different cases: null leaves the folder without the file, "" creates an empty
  // one.
  if (c.settings) folder.write("Quillmar.ini", c.settings);
  ToolRun run = folder.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kBanner + c.message + "\n");
  EXPECT_FALSE(folder.exists("labels.txt"));
  EXPECT_FALSE(folder.exists("labels.png"));
}

const std::string kOutputs = "outTxt=labels.txt\noutImg=labels.png\n";
const std::string kNoIterate = "[bp]\nimgW=4\nimgH=3\nimgLevel=2\niterate=0\ndatacostFile=cost.txt\n" + kOutputs;
// The path a.tx has four characters and is refused; ab.tx, one longer, runs to the end in a later
// test, so the two pin the limit from both sides.
const std::string kShortPath = "[bp]\n" + kValidKeys + "datacostFile=a.tx\n" + kOutputs;
const std::string kNegativeWidth = "[bp]\nimgW=-4\nimgH=3\nimgLevel=2\niterate=1\ndatacostFile=cost.txt\n" + kOutputs;
const std::string kTooManyLabels = "[bp]\nimgW=4\nimgH=3\nimgLevel=300\niterate=1\ndatacostFile=cost.txt\n" + kOutputs;
// 100000 x 100000 x 256 is 2.56e12 label costs: the count fits in 64 bits, but the memory for it
// is out of reach.
const std::string kHuge = "[bp]\nimgW=100000\nimgH=100000\nimgLevel=256\niterate=1\ndatacostFile=cost.txt\n" + kOutputs;
// 2147483647 squared times 256 is about 1.2e21, past the 1.8e19 that 64 bits hold, so a wrapped
// product could look like a small, affordable size.
const std::string kOverflow = "[bp]\nimgW=2147483647\nimgH=2147483647\nimgLevel=256\niterate=1\ndatacostFile=cost.txt\n" + kOutputs;
const std::string kMisspelt = "[bp]\nimgW=4\nimgH=3\nimgLevel=2\niterat=2\ndatacostFile=cost.txt\n" + kOutputs;
// A smoothness no choice names makes the file invalid before the data-cost
// path is looked at, as a zero size does.
const std::string kUnknownSmoothness = "[bp]\n" + kValidKeys + "datacostFile=a.tx\nsmoothness=cubic\n" + kOutputs;

// The cases keep c_str() pointers, so the strings must outlive them and stay unchanged. The names
// become test names, which GoogleTest limits to letters, digits and underscores and wants unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverMessages,
    ::testing::Values(MessageCase{"NoSettingsFile", nullptr, "Invalid Quillmar.ini!"},
                      MessageCase{"EmptySettingsFile", "", "Invalid Quillmar.ini!"},
                      MessageCase{"IterateZero", kNoIterate.c_str(), "Invalid Quillmar.ini!"},
                      MessageCase{"MisspeltKey", kMisspelt.c_str(), "Invalid Quillmar.ini!"},
                      MessageCase{"UnknownSmoothness", kUnknownSmoothness.c_str(), "Invalid Quillmar.ini!"},
                      MessageCase{"FourCharacterCostPath", kShortPath.c_str(), "Data cost not found!"},
                      MessageCase{"NegativeWidth", kNegativeWidth.c_str(), "Invalid Quillmar.ini!"},
                      MessageCase{"LabelsAbove256", kTooManyLabels.c_str(), "Invalid Quillmar.ini!"},
                      MessageCase{"BeyondMemory", kHuge.c_str(), "Not Enough Memory!"},
                      MessageCase{"SizeOverflow", kOverflow.c_str(), "Not Enough Memory!"}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

TEST(Driver, NamesAnUnknownKeyOnStandardErrorOnly) {
  WorkFolder folder;
  folder.write("Quillmar.ini", kMisspelt);
  ToolRun run = folder.run();
  EXPECT_EQ(run.out, kBanner + "Invalid Quillmar.ini!\n");
  // The closing quote matters: a message naming "iterate" in quotes would not match.
  EXPECT_NE(run.err.find("\"iterat\""), std::string::npos) << run.err;
}

TEST(Driver, SettingsFolderCountsAsNoSettings) {
  WorkFolder folder;
  // A folder of that name passes a bare existence check yet has no text to read.
  std::filesystem::create_directory(folder / "Quillmar.ini");
  ToolRun run = folder.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kBanner + "Invalid Quillmar.ini!\n");
}

TEST(Driver, IgnoresCommandLineArguments) {
  WorkFolder folder;
  // With no settings file here, the invalid-settings message shows that the run went past the
  // arguments to the settings.
  ToolRun run = folder.run(QUILLMAR_BINARY, "--verbose -x 3 help");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kBanner + "Invalid Quillmar.ini!\n");
}

// A folder that a plain run solves: settings, a 4 x 3 table of two labels.
void writeSolvableProblem(const WorkFolder& folder) {
  folder.write("Quillmar.ini", "[bp]\n" + kValidKeys + "c_cost=1\nd_cost=2\ndatacostFile=cost.txt\n" + kOutputs);
  std::string table;
  // Twelve lines, one per pixel of the 4 x 3 image, row by row. Columns 0 and 1 make the first
  // label cheaper, columns 2 and 3 the second: pixel 6 has 6 % 4 = 2 and gets "5 0".
  for (int pixel = 0; pixel < 12; ++pixel) table += pixel % 4 < 2 ? "0 5\n" : "5 0\n";
  folder.write("cost.txt", table);
}

// A set makes the comparison independent of the order in which the directory is listed. Subfolders
// are named but not entered.
std::set<std::string> namesIn(const std::filesystem::path& path) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) names.insert(entry.path().filename().string());
  return names;
}

struct FrontDoorCase {
  const char* name;
  const char* arguments;
  const char* firstLine;  // the whole answer starts with it
};

void PrintTo(const FrontDoorCase& c, std::ostream* os) { *os << c.name; }

class FrontDoor : public ::testing::TestWithParam<FrontDoorCase> {};

TEST_P(FrontDoor, AnswersWithoutReadingSettingsOrWriting) {
  const FrontDoorCase& c = GetParam();
  WorkFolder folder;
  // The folder could be solved, so a run that missed the argument would give itself away by
  // writing label files.
  writeSolvableProblem(folder);
  const std::string settingsBefore = folder.read("Quillmar.ini");
  ToolRun run = folder.run(QUILLMAR_BINARY, c.arguments);
  EXPECT_EQ(run.status, 0);
  // rfind from position 0 can match only at the very start, which makes it a prefix test.
  EXPECT_EQ(run.out.rfind(c.firstLine, 0), 0u) << run.out;
  EXPECT_EQ(run.out.find("BP for low-level vision"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
  // Comparing the whole listing catches a stray file of any name; the contents check after it
  // catches a rewrite that leaves the names alone.
  EXPECT_EQ(namesIn(folder.path), (std::set<std::string>{"Quillmar.ini", "cost.txt"}));
  EXPECT_EQ(folder.read("Quillmar.ini"), settingsBefore);
}

// Help wins even when --version comes first, and an unknown -x ahead of it does not hide it.
// QUILLMAR_VERSION must be a string literal, as it is joined to its neighbours at compile time.
INSTANTIATE_TEST_SUITE_P(
    Arguments, FrontDoor,
    ::testing::Values(FrontDoorCase{"Help", "--help", "Usage: quillmar [--help | --version]\n"},
                      FrontDoorCase{"HelpAmongOthers", "-x --help", "Usage: quillmar [--help | --version]\n"},
                      FrontDoorCase{"HelpBeforeVersion", "--version --help", "Usage: quillmar [--help | --version]\n"},
                      FrontDoorCase{"Version", "--version", "quillmar " QUILLMAR_VERSION "\n"}),
    [](const ::testing::TestParamInfo<FrontDoorCase>& info) { return info.param.name; });

TEST(FrontDoor, VersionIsTheWholeAnswer) {
  WorkFolder folder;
  // Equality, where the table's check would let extra text after the first line pass.
  EXPECT_EQ(folder.run(QUILLMAR_BINARY, "--version").out, "quillmar " QUILLMAR_VERSION "\n");
}

TEST(FrontDoor, HelpNamesWhatTheRunReadsAndWhereTheReadmeIs) {
  WorkFolder folder;
  const std::string usage = folder.run(QUILLMAR_BINARY, "--help").out;
  EXPECT_NE(usage.find("Quillmar.ini"), std::string::npos) << usage;
  EXPECT_NE(usage.find("README.md"), std::string::npos) << usage;
}

TEST(FrontDoor, OtherArgumentsSolveAsAPlainRunDoes) {
  WorkFolder plain, withArguments;
  writeSolvableProblem(plain);
  writeSolvableProblem(withArguments);
  ToolRun expected = plain.run();
  // Near misses of both options: they must match as whole words, so these count as ordinary
  // arguments and the run solves.
  ToolRun run = withArguments.run(QUILLMAR_BINARY, "--helpme -version x");
  EXPECT_EQ(run.status, 0);
  // Ties the plain run to the known output, so two runs that go wrong alike cannot pass.
  EXPECT_EQ(expected.out, completeRunOutput("cost.txt", 2, "labels.txt", "labels.png"));
  EXPECT_EQ(run.out, expected.out);
  EXPECT_EQ(withArguments.read("labels.txt"), plain.read("labels.txt"));
  EXPECT_EQ(withArguments.read("labels.png"), plain.read("labels.png"));
  // Two empty label files would also compare equal.
  EXPECT_FALSE(plain.read("labels.txt").empty());
}

TEST(Driver, FiveCharacterCostPathRunsToTheEndEvenWhenMissing) {
  WorkFolder folder;
  // No ab.tx is written, yet the run must still print the complete output and exit with 0.
  folder.write("Quillmar.ini", "[bp]\n" + kValidKeys + "datacostFile=ab.tx\n" + kOutputs);
  ToolRun run = folder.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, completeRunOutput("ab.tx", 2, "labels.txt", "labels.png"));
}

TEST(Driver, NegativeIterateRunsNoSweepAndPrintsNoDots) {
  WorkFolder folder;
  // Only zero is refused as an iteration count: -3 gets through, and the expected output is built
  // from that same -3.
  folder.write("Quillmar.ini", "[bp]\nimgW=4\nimgH=3\nimgLevel=2\niterate=-3\ndatacostFile=cost.txt\n" + kOutputs);
  folder.write("cost.txt", "");
  ToolRun run = folder.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, completeRunOutput("cost.txt", -3, "labels.txt", "labels.png"));
}

}  // namespace
}  // namespace quillmar::testing

// quillmar --strict: the same output and files as a plain run, and an exit
// status that says how the run ended; a plain run exits with 0 on each path.
#include <gtest/gtest.h>

#include <map>

#include "tests/support/run_tool.h"

namespace quillmar::testing {
namespace {

struct StrictCase {
  const char* name;
  std::string settings;  // empty: no settings file at all
  bool withTable;        // a 4 x 3 table of two labels as cost.txt
  int status;            // the exit status under --strict
  const char* message;   // the last line of standard output
};

void PrintTo(const StrictCase& c, std::ostream* os) { *os << c.name; }

std::string settingsWith(const std::string& keys) {
  return "[bp]\nimgW=4\nimgH=3\nimgLevel=2\niterate=2\nc_cost=1\nd_cost=2\n" + keys;
}

void prepare(const WorkFolder& folder, const StrictCase& c) {
  if (!c.settings.empty()) folder.write("Quillmar.ini", c.settings);
  if (c.withTable) {
    std::string table;
    for (int pixel = 0; pixel < 12; ++pixel) table += pixel % 4 < 2 ? "0 5\n" : "5 0\n";
    folder.write("cost.txt", table);
  }
}

// Every file of the folder (but the run's captured streams) with its bytes.
std::map<std::string, std::string> filesIn(const WorkFolder& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path)) {
    if (entry.is_regular_file()) files[entry.path().lexically_relative(folder.path).string()] = readFile(entry.path());
  }
  return files;
}

std::string lastLine(const std::string& out) {
  const std::size_t end = out.size() > 0 && out.back() == '\n' ? out.size() - 1 : out.size();
  const std::size_t start = out.rfind('\n', end == 0 ? 0 : end - 1);
  return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

class Strict : public ::testing::TestWithParam<StrictCase> {};

TEST_P(Strict, ExitStatusSaysHowTheRunEndedAndNothingElseChanges) {
  const StrictCase& c = GetParam();
  WorkFolder plainFolder, strictFolder;
  prepare(plainFolder, c);
  prepare(strictFolder, c);
  const ToolRun plain = plainFolder.run();
  const ToolRun strict = strictFolder.run(QUILLMAR_BINARY, "--strict");
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(strict.status, c.status);
  EXPECT_EQ(lastLine(strict.out), c.message) << strict.out;
  EXPECT_EQ(strict.out, plain.out);
  EXPECT_EQ(strict.err, plain.err);
  EXPECT_EQ(filesIn(strictFolder), filesIn(plainFolder));
  // Among other arguments, which stay ignored, --strict still counts.
  WorkFolder mixedFolder;
  prepare(mixedFolder, c);
  EXPECT_EQ(mixedFolder.run(QUILLMAR_BINARY, "-x --strict extra").status, c.status);
}

const std::string kOutputs = "outTxt=labels.txt\noutImg=labels.png\n";

INSTANTIATE_TEST_SUITE_P(
    Ends, Strict,
    ::testing::Values(
        StrictCase{"Done", settingsWith("datacostFile=cost.txt\n" + kOutputs), true, 0, "Done."},
        StrictCase{"NoSettingsFile", "", false, 2, "Invalid Quillmar.ini!"},
        StrictCase{"LabelsAbove256",
                   "[bp]\nimgW=4\nimgH=3\nimgLevel=300\niterate=1\ndatacostFile=cost.txt\n" + kOutputs, true, 2,
                   "Invalid Quillmar.ini!"},
        StrictCase{"ShortCostPath", settingsWith("datacostFile=a.tx\n" + kOutputs), false, 3, "Data cost not found!"},
        StrictCase{"BeyondMemory",
                   "[bp]\nimgW=100000\nimgH=100000\nimgLevel=256\niterate=1\ndatacostFile=cost.txt\n" + kOutputs, true,
                   4, "Not Enough Memory!"},
        StrictCase{"TextInMissingFolder",
                   settingsWith("datacostFile=cost.txt\noutTxt=no/labels.txt\noutImg=labels.png\n"), true, 5, "Done."},
        StrictCase{"ImageOverTheTable", settingsWith("datacostFile=cost.txt\noutTxt=labels.txt\noutImg=cost.txt\n"),
                   true, 5, "Done."},
        StrictCase{"NoImageNamed", settingsWith("datacostFile=cost.txt\noutTxt=labels.txt\noutImg=\n"), true, 5,
                   "Done."},
        // A table that cannot be read or does not fit: the run goes on with
        // zeros where values are missing, --strict says it was not sound.
        StrictCase{"MissingTable", settingsWith("datacostFile=gone.txt\n" + kOutputs), false, 6, "Done."},
        StrictCase{"TableTooShort",
                   "[bp]\nimgW=4\nimgH=4\nimgLevel=2\niterate=2\ndatacostFile=cost.txt\n" + kOutputs, true, 6,
                   "Done."},
        StrictCase{"TableTooLong",
                   "[bp]\nimgW=4\nimgH=2\nimgLevel=2\niterate=2\ndatacostFile=cost.txt\n" + kOutputs, true, 6,
                   "Done."},
        StrictCase{"TableRowsTooShort",
                   "[bp]\nimgW=4\nimgH=3\nimgLevel=3\niterate=2\ndatacostFile=cost.txt\n" + kOutputs, true, 6,
                   "Done."},
        StrictCase{"MissingBoundTable", settingsWith("datacostFile=cost.txt\nboundFile=gone.txt\n" + kOutputs), true,
                   6, "Done."},
        StrictCase{"OutputLostOverTable", settingsWith("datacostFile=gone.txt\noutTxt=no/labels.txt\noutImg=labels.png\n"),
                   false, 5, "Done."},
        StrictCase{"ImageOfUnknownFormat",
                   settingsWith("datacostFile=cost.txt\noutTxt=labels.txt\noutImg=labels.xyz\n"), true, 5, "Done."}),
    [](const ::testing::TestParamInfo<StrictCase>& info) { return info.param.name; });

TEST(Strict, HelpListsEveryExitStatus) {
  WorkFolder folder;
  const ToolRun run = folder.run(QUILLMAR_BINARY, "--help");
  EXPECT_EQ(run.status, 0);
  for (const char* line : {"--strict", "  0  done", "  2  Invalid Quillmar.ini!", "  3  Data cost not found!",
                           "  4  Not Enough Memory!", "  5  an output not written", "  6  a table that cannot be read"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

}  // namespace
}  // namespace quillmar::testing

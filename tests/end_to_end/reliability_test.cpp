// The tools run as a careful user and as a hostile local user would run
// them: links, modes and hard links of the outputs, outputs that name an
// input, signals and closed pipes, tables that do not match the settings,
// oversized settings files, memory limits and out-of-range costs. Standard
// output and the exit status keep their contract; every diagnostic is one
// line on standard error.
//
// Cases that need root (another user's link in a sticky folder, a folder
// only another user cannot write, a control group with a memory limit) are
// skipped with the reason when they cannot be set up. Cases named *Slow run
// large problems or many processes and carry the CTest label "slow".
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "io/pending_file.h"
#include "solver/belief_solver.h"
#include "platform/memory_limits.h"
#include "tests/support/run_tool.h"

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;

// Builds small labelling problems in scratch folders, runs the built quillmar or quillmar-costs on
// them as child processes and compares the streams, the exit status and the files left behind with
// what is expected. Most cases are RunCase rows that share the one body of Runs: prepare fills the
// folder, the command runs there, check looks at the files. The input builders produce problems
// with a known answer, so plainLabels and kComplete serve as the expected result in many tables.
// Cases that depend on timing, another user, a control group or a failing allocation have tests of
// their own, which start and supervise their processes themselves.
const std::string kTool = QUILLMAR_BINARY;
const std::string kCosts = QUILLMAR_COSTS_BINARY;

constexpr int kW = 6, kH = 4, kL = 3;

// extra lands behind the last key of the same [bp] section, so callers pass whole lines with their
// line feed, such as "boundFile=bound.txt\n". The table is named cost.txt here; a case that needs
// another name replaces it in the returned text.
std::string settingsWith(const std::string& outTxt, const std::string& outImg, const std::string& extra = "") {
  return "[bp]\nimgW=" + std::to_string(kW) + "\nimgH=" + std::to_string(kH) + "\nimgLevel=" + std::to_string(kL) +
         "\niterate=2\nc_cost=1\nd_cost=4\ndatacostFile=cost.txt\noutTxt=" + outTxt + "\noutImg=" + outImg + "\n" +
         extra;
}
const std::string kSettings = settingsWith("labels.txt", "labels.png");

// Label (x + y) mod L is the clear best at every pixel.
std::string plainCosts(int rows = kW * kH) {
  std::string text;
  for (int r = 0; r < rows; ++r) {
    // Row r is the pixel x = r % kW, y = r / kW. Row 8 is x 2, y 1, so the best label is 3 % 3 = 0
    // and the row reads "0 5 5". Rows past kW * kH carry the pattern on, which the cases with too
    // many rows use.
    const int best = (r % kW + r / kW) % kL;
    for (int k = 0; k < kL; ++k) text += std::string(k ? " " : "") + (k == best ? "0" : "5");
    text += "\n";
  }
  return text;
}

// What the label text file holds for plainCosts.
std::string plainLabels() {
  std::string text;
  for (int y = 0; y < kH; ++y) {
    // Two spaces follow each label, the last of a row included, and each row ends in CR LF. The
    // first row is "0  1  2  0  1  2  ".
    for (int x = 0; x < kW; ++x) text += std::to_string((x + y) % kL) + "  ";
    text += "\r\n";
  }
  return text;
}

std::string rowsOf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The 2 is the iterate value that settingsWith writes. Cases with iterate=1 or other file names
// call completeRunOutput with their own values.
const std::string kComplete = completeRunOutput("cost.txt", 2, "labels.txt", "labels.png");

// rfind with position 0 tests the start of the bytes without searching the rest. The escape \x89
// ends before the P because P is no hexadecimal digit.
bool isPng(const std::string& bytes) { return bytes.rfind("\x89PNG", 0) == 0; }

// Follows links, so a link reports its target. A path that cannot be examined gives inode 0
// instead of an error, and a comparison with an existing file's inode then fails.
struct stat statOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) info.st_ino = 0;
  return info;
}

// ---------------------------------------------------------------------------
// One table of runs: each prepares a folder, runs a command there and checks
// standard output, the exit status, what standard error names and the files
// left behind.

struct RunCase {
  const char* name;
  // Has to be set in each row, because Runs calls it without a test and an empty std::function
  // throws. A check of nullptr is allowed and skipped.
  std::function<void(const WorkFolder&)> prepare;
  std::string command;          // run by /bin/sh in the folder; "" runs quillmar
  std::string out;              // expected standard output exactly; "*" for any
  int status;
  std::vector<std::string> err;  // pieces standard error must hold; empty: it must be empty
  std::function<void(const WorkFolder&)> check;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name of the case;
// without it a failure would show the record as raw bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// Adds nothing to the parameter. Each INSTANTIATE_TEST_SUITE_P on this fixture feeds one more
// table through the same TEST_P body.
class Runs : public ::testing::TestWithParam<RunCase> {};

TEST_P(Runs, KeepTheContractAndNameWhatTheyRefuse) {
  const RunCase& c = GetParam();
  WorkFolder folder;
  c.prepare(folder);
  // The command is placed between single quotes, so the command of a case must not contain one
  // itself.
  const ToolRun run = c.command.empty() ? folder.run() : folder.run("/bin/sh", "-c '" + c.command + "'");
  EXPECT_EQ(run.status, c.status) << run.err;
  if (c.out != "*") {
    EXPECT_EQ(run.out, c.out) << run.err;
  }
  if (c.err.empty()) {
    EXPECT_EQ(run.err, "");
  }
  // The pieces are sought independently of each other, so their order in the table does not have
  // to be the order of the messages.
  for (const std::string& piece : c.err) EXPECT_NE(run.err.find(piece), std::string::npos) << piece << "\nin: " << run.err;
  // One line per diagnostic.
  if (!c.err.empty()) {
    // Counts line feeds against expected pieces: in a case with one piece, a second diagnostic
    // line that nobody asked for fails the test.
    EXPECT_LE(static_cast<std::size_t>(std::count(run.err.begin(), run.err.end(), '\n')), c.err.size()) << run.err;
  }
  // Holds for refused and completed runs alike, so a row needs no check of its own for temporaries
  // left behind.
  EXPECT_EQ(temporariesIn(folder.path), std::set<std::string>{});
  if (c.check) c.check(folder);
}

// The table fits the default settings. Cases that need a mismatch call this first and then
// overwrite the settings or the table, so what they overwrite is the one thing out of order.
void plainProblem(const WorkFolder& f, const std::string& settings = kSettings) {
  f.write("Quillmar.ini", settings);
  f.write("cost.txt", plainCosts());
}

// Runs quillmar under sh, for cases that need a umask, a pipe or a limit.
std::string shellRun(const std::string& before, const std::string& after = "") {
  // before is shell text that runs in the same shell ahead of the tool, so "umask 022;" applies to
  // the run. The double quotes keep a tool path with spaces in one word.
  return before + " \"" + kTool + "\"" + after;
}

// Refused settings still end with status 0. This text goes to standard output, while the reason is
// expected on standard error.
const std::string kLabelsInvalid = kBanner + "Invalid Quillmar.ini!\n";

INSTANTIATE_TEST_SUITE_P(
    Outputs, Runs,
    ::testing::Values(
        RunCase{"OwnLinkIsWrittenThrough",
                [](auto& f) {
                  plainProblem(f);
                  f.write("real.txt", "old");
                  fs::create_symlink("real.txt", f / "labels.txt");
                },
                "", kComplete, 0, {},
                [](auto& f) {
                  // Renaming a finished file over the name would turn the link into a plain file.
                  // The link must survive and its target must receive the labels.
                  EXPECT_TRUE(fs::is_symlink(f / "labels.txt"));
                  EXPECT_EQ(f.read("real.txt"), plainLabels());
                }},
        RunCase{"DanglingLinkIsNamedAndSkipped",
                [](auto& f) {
                  plainProblem(f);
                  fs::create_symlink("missing.txt", f / "labels.txt");
                },
                "", kComplete, 0, {"cannot write the label text \"labels.txt\": it is a dangling link"},
                [](auto& f) {
                  EXPECT_TRUE(fs::is_symlink(f / "labels.txt"));
                  // The target must not come into being through the link, which is what opening
                  // labels.txt for creation would do.
                  EXPECT_FALSE(f.exists("missing.txt"));
                  // The outputs fail one by one: the text is skipped, the image is still written,
                  // and standard output and status are those of a complete run.
                  EXPECT_TRUE(isPng(f.read("labels.png")));
                }},
        RunCase{"LinkLoopIsNamedAndSkipped",
                [](auto& f) {
                  plainProblem(f);
                  fs::create_symlink("loop.png", f / "labels.png");
                  // The two links name each other, so following either one ends at no file. Both
                  // must still be links after the run.
                  fs::create_symlink("labels.png", f / "loop.png");
                },
                "", kComplete, 0, {"cannot write the label image \"labels.png\": it is a link loop"},
                [](auto& f) {
                  EXPECT_TRUE(fs::is_symlink(f / "labels.png"));
                  EXPECT_TRUE(fs::is_symlink(f / "loop.png"));
                  EXPECT_EQ(f.read("labels.txt"), plainLabels());
                }},
        RunCase{"ReplacedFilesKeepTheirPermissionBits",
                [](auto& f) {
                  plainProblem(f);
                  f.write("labels.txt", "old");
                  f.write("labels.png", "old");
                  ::chmod((f / "labels.txt").c_str(), 0600);
                  ::chmod((f / "labels.png").c_str(), 0604);
                },
                shellRun("umask 022;"), kComplete, 0, {},
                [](auto& f) {
                  EXPECT_EQ(f.read("labels.txt"), plainLabels());
                  // Under umask 022 a new file would come out as 0644. Both expected modes differ
                  // from that and from each other, so the bits can only stem from the file each
                  // output replaces.
                  EXPECT_EQ(statOf(f / "labels.txt").st_mode & 0777, 0600u);
                  EXPECT_EQ(statOf(f / "labels.png").st_mode & 0777, 0604u);
                }},
        RunCase{"NewFilesFollowTheUmask", [](auto& f) { plainProblem(f); }, shellRun("umask 027;"), kComplete, 0, {},
                [](auto& f) {
                  // A new file asks for 0666, and 0666 without the bits of 027 is 0640.
                  EXPECT_EQ(statOf(f / "labels.txt").st_mode & 0777, 0640u);
                  EXPECT_EQ(statOf(f / "labels.png").st_mode & 0777, 0640u);
                }},
        RunCase{"HardLinkedFileIsWrittenInPlace",
                [](auto& f) {
                  plainProblem(f);
                  // plainLabels is 24 * 3 + 4 * 2 = 80 bytes long. With 1000 old bytes, a write in
                  // place that did not shorten the file would leave x characters behind the
                  // labels.
                  f.write("labels.txt", std::string(1000, 'x'));
                  fs::create_hard_link(f / "labels.txt", f / "twin.txt");
                },
                "", kComplete, 0, {},
                [](auto& f) {
                  // A rename would give labels.txt a new inode and leave the old content under
                  // twin.txt. New labels under the second name show that the shared file itself
                  // was written.
                  EXPECT_EQ(f.read("twin.txt"), plainLabels());
                  EXPECT_EQ(statOf(f / "twin.txt").st_ino, statOf(f / "labels.txt").st_ino);
                  EXPECT_EQ(statOf(f / "labels.txt").st_nlink, 2u);
                }}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    SharedNames, Runs,
    ::testing::Values(
        RunCase{"TextNamesTheImage", [](auto& f) { plainProblem(f, settingsWith("labels.png", "labels.png")); }, "",
                completeRunOutput("cost.txt", 2, "labels.png", "labels.png"), 0,
                {"cannot write the label text \"labels.png\": it is the same file as the label image, which is written "
                 "instead"},
                [](auto& f) { EXPECT_TRUE(isPng(f.read("labels.png"))); }},
        RunCase{"TextAndImageNameOneFileTwoWays",
                [](auto& f) {
                  plainProblem(f, settingsWith("out.png", "sub/../out.png"));
                  // The folder must exist for "sub/../out.png" to resolve to the same file as
                  // "out.png".
                  fs::create_directory(f / "sub");
                  f.write("out.png", "old");
                },
                "", completeRunOutput("cost.txt", 2, "out.png", "sub/../out.png"), 0,
                {"cannot write the label text \"out.png\": it is the same file as the label image, which is written "
                 "instead"},
                [](auto& f) { EXPECT_TRUE(isPng(f.read("out.png"))); }},
        RunCase{"TextAndImageOneFileThatIsTheTableWritesNeither",
                [](auto& f) { plainProblem(f, settingsWith("cost.txt", "./cost.txt")); }, "",
                completeRunOutput("cost.txt", 2, "cost.txt", "./cost.txt"), 0,
                {"cannot write the label text \"cost.txt\": it is the data-cost table the run reads",
                 "cannot write the label image \"./cost.txt\": it is the data-cost table the run reads"},
                [](auto& f) { EXPECT_EQ(f.read("cost.txt"), plainCosts()); }},
        RunCase{"TextNamesTheSettingsFile", [](auto& f) { plainProblem(f, settingsWith("Quillmar.ini", "labels.png")); },
                "", completeRunOutput("cost.txt", 2, "Quillmar.ini", "labels.png"), 0,
                {"cannot write the label text \"Quillmar.ini\": it is the settings file Quillmar.ini"},
                [](auto& f) {
                  EXPECT_EQ(f.read("Quillmar.ini"), settingsWith("Quillmar.ini", "labels.png"));
                  EXPECT_TRUE(isPng(f.read("labels.png")));
                }},
        RunCase{"ImageIsALinkToTheCostTable",
                [](auto& f) {
                  plainProblem(f, settingsWith("labels.txt", "costs.png"));
                  // The image has a harmless name of its own, and only following the link shows
                  // that it leads to the table. The table's bytes are compared afterwards.
                  fs::create_symlink("cost.txt", f / "costs.png");
                },
                "", completeRunOutput("cost.txt", 2, "labels.txt", "costs.png"), 0,
                {"cannot write the label image \"costs.png\": it is the data-cost table the run reads"},
                [](auto& f) {
                  EXPECT_EQ(f.read("cost.txt"), plainCosts());
                  EXPECT_EQ(f.read("labels.txt"), plainLabels());
                }},
        RunCase{"TextIsAHardLinkOfTheBoundaryTable",
                [](auto& f) {
                  plainProblem(f, settingsWith("twin.txt", "labels.png", "boundFile=bound.txt\n"));
                  f.write("bound.txt", rowsOf(std::vector<std::string>(kW * kH, "0")));
                  // Neither name is a link to the other and the paths differ, so the identity of
                  // the file is all that connects twin.txt with the boundary table.
                  fs::create_hard_link(f / "bound.txt", f / "twin.txt");
                },
                "", completeRunOutput("cost.txt", 2, "twin.txt", "labels.png"), 0,
                {"cannot write the label text \"twin.txt\": it is the boundary table the run reads"},
                [](auto& f) { EXPECT_EQ(f.read("twin.txt"), rowsOf(std::vector<std::string>(kW * kH, "0"))); }},
        RunCase{"MissingCostTableIsNotOverwrittenEither",
                [](auto& f) { f.write("Quillmar.ini", settingsWith("./cost.txt", "labels.png")); }, "",
                completeRunOutput("cost.txt", 2, "./cost.txt", "labels.png"), 0,
                {"cannot read the table \"cost.txt\"",
                 "cannot write the label text \"./cost.txt\": it is the data-cost table the run reads"},
                [](auto& f) { EXPECT_FALSE(f.exists("cost.txt")); }},
        // Both outputs into /dev/null is no mistake; the image only lacks an
        // extension that names its format.
        RunCase{"DevicesAreNotShared", [](auto& f) { plainProblem(f, settingsWith("/dev/null", "/dev/null")); },
                "", completeRunOutput("cost.txt", 2, "/dev/null", "/dev/null"), 0,
                {"cannot write the label image \"/dev/null\": could not find encoder"}, nullptr}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Pipes, Runs,
    ::testing::Values(
        // pipefail: the status is quillmar's, not head's.
        RunCase{"HeadReadsTwoLines", [](auto& f) { plainProblem(f); },
                "exec bash -c \"set -o pipefail; \\\"" + kTool + "\\\" | head -n 2\"", kBanner, 0, {},
                [](auto& f) {
                  // The reader leaves after two lines, yet the files must be complete and the
                  // status 0: a closed pipe may cost the remaining messages but not the results.
                  EXPECT_EQ(f.read("labels.txt"), plainLabels());
                  EXPECT_TRUE(isPng(f.read("labels.png")));
                }},
        RunCase{"ReaderGoneBeforeTheFirstLine", [](auto& f) { plainProblem(f); },
                "exec bash -c \"set -o pipefail; \\\"" + kTool + "\\\" | (exec 0<&-; true)\"", "", 0, {},
                [](auto& f) { EXPECT_EQ(f.read("labels.txt"), plainLabels()); }}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });


// A table of kW * kH rows where some rows are replaced.
std::string plainWith(std::vector<std::pair<int, std::string>> replaced) {
  std::vector<std::string> lines;
  const std::string all = plainCosts();
  for (std::size_t at = 0; at < all.size();) {
    // plainCosts ends each row with a line feed, so the search finds one for every row and end is
    // a valid position.
    const std::size_t end = all.find('\n', at);
    lines.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  for (auto& [row, text] : replaced) lines[row] = text;
  return rowsOf(lines);
}

const std::string kMismatch = "the table \"cost.txt\" does not match the settings (24 rows of 3 numbers): ";

INSTANTIATE_TEST_SUITE_P(
    Tables, Runs,
    ::testing::Values(
        RunCase{"MatchingTablesSayNothing",
                [](auto& f) {
                  plainProblem(f, settingsWith("labels.txt", "labels.png", "boundFile=bound.txt\n"));
                  std::string bound;
                  // CR LF line ends and fractional strengths are both regular input and must not
                  // lead to a diagnostic.
                  for (int r = 0; r < kW * kH; ++r) bound += r % 2 ? "0.5\r\n" : "0\r\n";
                  f.write("bound.txt", bound);
                },
                "", kComplete, 0, {}, nullptr},
        RunCase{"FewerRows",
                [](auto& f) {
                  plainProblem(f);
                  f.write("cost.txt", plainCosts(5));
                },
                "", kComplete, 0, {kMismatch + "only 5 rows, so line 6 is the first missing\n"}, nullptr},
        RunCase{"MoreRows",
                [](auto& f) {
                  plainProblem(f);
                  // 100 full rows and a last line without a line feed make 101 rows. That last
                  // line is not numeric either, but lying beyond row 24 it is reported as extra
                  // and not as a bad token.
                  f.write("cost.txt", plainCosts(100) + "no line feed");
                },
                "", kComplete, 0, {kMismatch + "101 rows, line 25 is the first extra\n"},
                [](auto& f) { EXPECT_EQ(f.read("labels.txt"), plainLabels()); }},
        RunCase{"ShortRowsAndTokensThatAreNotNumbers",
                [](auto& f) {
                  plainProblem(f);
                  f.write("cost.txt", plainWith({{1, "0 5"}, {3, "5 x5 5"}, {4, ""}, {7, "5 0 abc"}, {9, "5,,0"}}));
                },
                "", kComplete, 0,
                {kMismatch + "3 rows have fewer than 3 numbers, the first is line 2; 2 tokens are not a number, the "
                             "first in line 4\n"},
                nullptr},
        RunCase{"ShortBoundaryTable",
                [](auto& f) {
                  plainProblem(f, settingsWith("labels.txt", "labels.png", "boundFile=bound.txt\n"));
                  f.write("bound.txt", "0\n0\n0.5\n");
                },
                "", kComplete, 0,
                {"the table \"bound.txt\" does not match the settings (24 rows of 1 number): only 3 rows, so line 4 is "
                 "the first missing\n"},
                nullptr},
        RunCase{"PipeWithMoreRows",
                [](auto& f) {
                  std::string settings = kSettings;
                  // The 8 is the length of "cost.txt". plainProblem still writes a cost.txt, which
                  // this run does not read.
                  settings.replace(settings.find("cost.txt"), 8, "cost.fifo");
                  plainProblem(f, settings);
                  // Opening a pipe for writing waits for a reader, so the command runs cat in the
                  // background before it starts the tool. A failed ASSERT leaves just this lambda;
                  // Runs goes on with the case.
                  ASSERT_EQ(mkfifo((f / "cost.fifo").c_str(), 0600), 0);
                  // The expected message says "more than 24 rows" without a total, whereas the
                  // plain file of MoreRows is counted to its end.
                  f.write("rows.txt", plainCosts(30));
                },
                "cat rows.txt > cost.fifo & exec \"" + kTool + "\"",
                completeRunOutput("cost.fifo", 2, "labels.txt", "labels.png"), 0,
                {"the table \"cost.fifo\" does not match the settings (24 rows of 3 numbers): more than 24 rows, line 25 "
                 "is the first extra\n"},
                [](auto& f) { EXPECT_EQ(f.read("labels.txt"), plainLabels()); }},
        RunCase{"CostsBeyondTheMeaningfulRange",
                [](auto& f) {
                  plainProblem(f);
                  f.write("cost.txt", plainWith({{2, "0 1e30 -1e30"}, {5, "0 1.5e30 5"}, {6, "-inf 5 5"}}));
                },
                "", kComplete, 0,
                {"the data-cost table \"cost.txt\" holds 2 costs of magnitude above 1e30, the first in line 6"},
                nullptr}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// A settings file of the given size: a valid [bp] section, then comment
// lines up to size bytes.
std::string paddedSettings(std::size_t size) {
  std::string text = kSettings;
  // 2 + 97 + 1 = 100 bytes a line, so the loop stops with fewer than 100 bytes to go.
  const std::string comment = "; " + std::string(97, 'p') + "\n";
  while (text.size() + comment.size() <= size) text += comment;
  // Line feeds fill the rest to the exact byte. size must not be below the length of kSettings,
  // because the subtraction is unsigned and would wrap.
  text += std::string(size - text.size(), '\n');
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Runs,
    ::testing::Values(
        RunCase{"SixteenMebibytesAreRead",
                [](auto& f) {
                  plainProblem(f);
                  // 16777216 bytes is the largest size that is accepted; the next case adds a
                  // single byte to the same kind of file.
                  f.write("Quillmar.ini", paddedSettings(std::size_t{16} << 20));
                },
                "", kComplete, 0, {}, nullptr},
        RunCase{"OneByteMoreIsInvalid",
                [](auto& f) {
                  plainProblem(f);
                  f.write("Quillmar.ini", paddedSettings((std::size_t{16} << 20) + 1));
                },
                "", kLabelsInvalid, 0, {"Quillmar.ini: larger than 16 MiB"},
                [](auto& f) { EXPECT_FALSE(f.exists("labels.txt")); }},
        RunCase{"HugeSparseFileIsRefusedAtOnce",
                [](auto& f) {
                  plainProblem(f);
                  // truncate extends the file with a hole, so 6 GiB take hardly any disk space.
                  // The valid section still stands at the front, which leaves the size as the
                  // reason for the refusal.
                  ASSERT_EQ(::truncate((f / "Quillmar.ini").c_str(), std::int64_t{6} << 30), 0);
                },
                "", kLabelsInvalid, 0, {"Quillmar.ini: larger than 16 MiB"}, nullptr},
        RunCase{"NulByteEndsTheValue",
                [](auto& f) {
                  plainProblem(f);
                  // The length is given because a plain C string would end at the NUL: 10 bytes of
                  // labels.txt, the NUL itself and 4 bytes of .bak make 15.
                  f.write("Quillmar.ini", settingsWith(std::string("labels.txt\0.bak", 15), "labels.png"));
                },
                "", kComplete, 0, {"Quillmar.ini: the value of key \"outtxt\" holds a NUL byte; the value ends there\n"},
                [](auto& f) {
                  EXPECT_EQ(f.read("labels.txt"), plainLabels());
                  EXPECT_FALSE(f.exists("labels.txt.bak"));
                }}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// Under an address-space limit far below its size, a 3 GB settings file is
// refused instead of read into memory.
TEST(SettingsSize, LargeFileUnderAnAddressSpaceLimitIsInvalidNotAnAbort) {
  if (kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
  WorkFolder folder;
  plainProblem(folder);
  ASSERT_EQ(::truncate((folder / "Quillmar.ini").c_str(), std::int64_t{3} << 30), 0);
  // ulimit -v counts in KiB, so the limit is about 1.9 GiB against a file of 3 GiB. exec puts the
  // tool in the shell's place, so the limit and the exit status are the tool's own.
  const ToolRun run = folder.run("/bin/sh", "-c 'ulimit -v 2000000; exec \"" + kTool + "\"'");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kLabelsInvalid);
}

// ---------------------------------------------------------------------------
// quillmar-costs: the range of the costs, and its outputs written like
// quillmar's.

std::string greyPgm(int width, int height) {
  std::string bytes = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  // 37 is odd, so the values run through all 256 grey levels before they repeat. Equal sizes give
  // equal bytes, which lets a check compare a file with a fresh call.
  for (int i = 0; i < width * height; ++i) bytes += static_cast<char>((i * 37) % 256);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Companion, Runs,
    ::testing::Values(
        RunCase{"RestoreWeightWhoseSmoothnessOverflows", [](auto& f) { f.write("noisy.pgm", greyPgm(16, 12)); },
                "exec \"" + kCosts + "\" restore noisy.pgm --labels 8 --weight 1e35 --truncate 16384 --out out", "", 1,
                {"quillmar-costs: --weight 1e+35 and --truncate 16384 give data costs up to inf",
                 "at most 1e30: choose a smaller --weight or --truncate"},
                [](auto& f) { EXPECT_FALSE(f.exists("out")); }},
        RunCase{"RestoreWeightWhoseCostsLeaveTheRange", [](auto& f) { f.write("noisy.pgm", greyPgm(16, 12)); },
                "exec \"" + kCosts + "\" restore noisy.pgm --labels 8 --weight 3e34 --truncate 16384 --out out", "", 1,
                {"--weight 3e+34 and --truncate 16384"}, [](auto& f) { EXPECT_FALSE(f.exists("out")); }},
        RunCase{"StereoJumpCostAboveTheRange",
                [](auto& f) {
                  // Both views are the same picture; the refusal comes from the options alone. The
                  // weight times the truncation, 1e29 * 20 = 2e30, is above the limit of 1e30.
                  f.write("l.pgm", greyPgm(16, 12));
                  f.write("r.pgm", greyPgm(16, 12));
                },
                "exec \"" + kCosts + "\" stereo l.pgm r.pgm --labels 4 --truncate 20 --weight 1e29 --out out", "", 1,
                {"--weight 1e+29 and --truncate 20 give data costs up to 2e+30", "at most 1e30"},
                [](auto& f) { EXPECT_FALSE(f.exists("out")); }},
        RunCase{"DisparityWeightAboveTheRange",
                [](auto& f) {
                  f.write("l.pgm", greyPgm(16, 12));
                  f.write("r.pgm", greyPgm(16, 12));
                },
                "exec \"" + kCosts + "\" disparity l.pgm r.pgm --labels 4 --weight 1e29 --out out", "", 1,
                {"--weight 1e+29 and --truncate", "at most 1e30"}, [](auto& f) { EXPECT_FALSE(f.exists("out")); }},
        RunCase{"CostsWithinTheRangeAreWrittenKeepingTheOldMode",
                [](auto& f) {
                  f.write("noisy.pgm", greyPgm(16, 12));
                  fs::create_directory(f / "out");
                  // An earlier output with mode 0600 stands in the way, and its mode has to carry
                  // over to the table that replaces it.
                  f.write("out/cost.txt", "old");
                  ::chmod((f / "out/cost.txt").c_str(), 0600);
                },
                "exec \"" + kCosts + "\" restore noisy.pgm --labels 8 --weight 1e20 --sigma 10 --out out", "*", 0, {},
                [](auto& f) {
                  EXPECT_EQ(statOf(f / "out/cost.txt").st_mode & 0777, 0600u);
                  EXPECT_NE(f.read("out/Quillmar.ini").find("d_cost=5.9750193e+22"), std::string::npos)
                      << f.read("out/Quillmar.ini");
                }},
        RunCase{"CompanionRefusesADanglingLink",
                [](auto& f) {
                  f.write("noisy.pgm", greyPgm(16, 12));
                  fs::create_directory(f / "out");
                  // A relative target counts from the folder of the link, so the file that must
                  // not appear is out/elsewhere.txt.
                  fs::create_symlink("elsewhere.txt", f / "out/cost.txt");
                },
                "exec \"" + kCosts + "\" restore noisy.pgm --labels 8 --out out", "", 1, {"cannot write"},
                [](auto& f) {
                  EXPECT_TRUE(fs::is_symlink(f / "out/cost.txt"));
                  EXPECT_FALSE(f.exists("out/elsewhere.txt"));
                }}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Values the run takes but names: NaN costs and strengths, strengths outside
// 0..1, a smoothness that is NaN, infinite or negative. Standard output and
// the files stay those of any complete run.

// plainCosts with the given lines (from 1) replaced.
std::string plainCostsWith(std::vector<std::pair<int, std::string>> replaced) {
  std::vector<std::string> lines;
  const std::string text = plainCosts();
  for (std::size_t at = 0, next; at < text.size(); at = next + 1) {
    next = text.find('\n', at);
    lines.push_back(text.substr(at, next - at));
  }
  // Lines count from 1 here, unlike in plainWith, so the numbers in a case are the ones its
  // expected message names.
  for (const auto& [line, content] : replaced) lines[line - 1] = content;
  return rowsOf(lines);
}

// Takes text so that "nan" and "inf" can be written as they are. The two searches rely on the
// exact lines of settingsWith: if one were not found, replace would throw.
std::string smoothness(const std::string& c, const std::string& d) {
  std::string text = kSettings;
  text.replace(text.find("c_cost=1\n"), 9, "c_cost=" + c + "\n");
  text.replace(text.find("d_cost=4\n"), 9, "d_cost=" + d + "\n");
  return text;
}

std::string boundsWith(std::vector<std::pair<int, std::string>> replaced) {
  std::vector<std::string> lines(kW * kH, "0");
  for (const auto& [line, content] : replaced) lines[line - 1] = content;
  return rowsOf(lines);
}

// Odd input may change which label wins, so the text is compared by length alone. With kL = 3 each
// label is one digit, and the length is the same whatever the labels are.
void labelsWritten(const WorkFolder& f) {
  EXPECT_EQ(f.read("labels.txt").size(), plainLabels().size());
  EXPECT_TRUE(isPng(f.read("labels.png")));
}

INSTANTIATE_TEST_SUITE_P(
    OddValues, Runs,
    ::testing::Values(
        RunCase{"NaNCostsAreCountedWithTheFirstLine",
                [](auto& f) {
                  f.write("Quillmar.ini", kSettings);
                  f.write("cost.txt", plainCostsWith({{3, "0 nan 5"}, {7, "-nan 0 5"}, {20, "NAN NaN nan"}}));
                },
                "", kComplete, 0, {"the data-cost table \"cost.txt\" holds 5 NaN costs, the first in line 3"},
                labelsWritten},
        RunCase{"NaNAndHugeCostsAreNamedApart",
                [](auto& f) {
                  f.write("Quillmar.ini", kSettings);
                  // Infinity counts as a huge cost and NaN as a kind of its own, so one table
                  // leads to two diagnostics, each with its own count and first line.
                  f.write("cost.txt", plainCostsWith({{2, "0 inf 5"}, {4, "0 5 nan"}}));
                },
                "", kComplete, 0,
                {"holds 1 costs of magnitude above 1e30, the first in line 2",
                 "holds 1 NaN costs, the first in line 4"},
                labelsWritten},
        RunCase{"StrengthsThatAreNaNOrOutsideTheUnitRangeAreNamed",
                [](auto& f) {
                  f.write("Quillmar.ini", settingsWith("labels.txt", "labels.png", "boundFile=bound.txt\n"));
                  f.write("cost.txt", plainCosts());
                  f.write("bound.txt", boundsWith({{5, "1.5"}, {6, "nan"}, {9, "-0.25"}, {10, "1"}, {11, "inf"}}));
                },
                "", kComplete, 0,
                {"the boundary table \"bound.txt\" holds 4 values that are NaN or outside 0..1, the first in line 5"},
                labelsWritten},
        RunCase{"StrengthsOfZeroToOneSayNothing",
                [](auto& f) {
                  f.write("Quillmar.ini", settingsWith("labels.txt", "labels.png", "boundFile=bound.txt\n"));
                  f.write("cost.txt", plainCosts());
                  // Both ends of the range are silent, and so is -0, which compares equal to 0.
                  f.write("bound.txt", boundsWith({{1, "1"}, {2, "0.5"}, {3, "-0"}}));
                },
                "", kComplete, 0, {}, labelsWritten},
        RunCase{"NaNSmoothnessIsNamed",
                [](auto& f) {
                  f.write("Quillmar.ini", smoothness("nan", "4"));
                  f.write("cost.txt", plainCosts());
                },
                "", kComplete, 0, {"Quillmar.ini: c_cost is nan, not a finite number of at least 0"}, labelsWritten},
        RunCase{"InfiniteAndNegativeSmoothnessAreNamed",
                [](auto& f) {
                  f.write("Quillmar.ini", smoothness("-2", "inf"));
                  f.write("cost.txt", plainCosts());
                },
                "", kComplete, 0,
                {"Quillmar.ini: c_cost is -2, not a finite number", "Quillmar.ini: d_cost is inf, not a finite number"},
                labelsWritten},
        RunCase{"ZeroSmoothnessSaysNothing",
                [](auto& f) {
                  // Zero is the lower limit that the message "at least 0" includes, so both values
                  // pass without a word.
                  f.write("Quillmar.ini", smoothness("0", "0"));
                  f.write("cost.txt", plainCosts());
                },
                "", kComplete, 0, {}, labelsWritten}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// quillmar-costs: outputs that are inputs, pipes, write errors, memory.

// A cgroup v2 hierarchy under cg/ that QUILLMAR_CGROUP_ROOT=cg makes the run
// read instead of the system's: the process in /job, with the given limit and
// use in MiB.
void controlGroupIn(const WorkFolder& f, int limitMiB, int usedMiB) {
  fs::create_directories(f / "cg/proc/self");
  fs::create_directories(f / "cg/sys/fs/cgroup/job");
  // In the v2 format this line gives the group's path below the mount point. Together with the
  // mount in mountinfo it leads to cg/sys/fs/cgroup/job, where the limit and the use are written.
  f.write("cg/proc/self/cgroup", "0::/job\n");
  f.write("cg/proc/self/mountinfo", "25 1 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  // The value becomes 64 bits wide before the shift. A limit of 100000 MiB, as in the MemoryInUse
  // cases, would not fit an int once turned into bytes.
  f.write("cg/sys/fs/cgroup/job/memory.max", std::to_string(std::uint64_t(limitMiB) << 20) + "\n");
  f.write("cg/sys/fs/cgroup/job/memory.current", std::to_string(std::uint64_t(usedMiB) << 20) + "\n");
}

// Left and right are the same picture. The cases that use this helper end in a refusal, so the
// pair does not have to show any depth.
void pairIn(const WorkFolder& f) {
  f.write("l.pgm", greyPgm(64, 48));
  f.write("r.pgm", greyPgm(64, 48));
}

// Everything in the folder but the named files (and the test's own cg/).
std::set<std::string> filesBesides(const WorkFolder& f, std::set<std::string> known) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(f.path)) {
    const std::string name = fs::relative(entry.path(), f.path).string();
    // Regular files count, by their path relative to the folder. A folder that was merely created
    // is not reported, so cases that care about one test for it by name.
    if (entry.is_regular_file() && name.rfind("cg/", 0) != 0 && !known.count(name)) found.insert(name);
  }
  return found;
}

const std::string kPgm = greyPgm(64, 48);

INSTANTIATE_TEST_SUITE_P(
    CompanionGuards, Runs,
    ::testing::Values(
        RunCase{"ScoreRefusesAnErrorMapThatIsTheGroundTruth",
                [](auto& f) {
                  // The labels and the truth image are both 2 x 2, so the inputs fit together and
                  // the name of the error map is what remains to be refused.
                  f.write("labels.txt", "0 1\n1 0\n");
                  f.write("truth.pgm", greyPgm(2, 2));
                },
                "exec \"" + kCosts + "\" score labels.txt truth.pgm --error-map ./truth.pgm", "", 1,
                {"will not write './truth.pgm': it is the ground truth the run reads"},
                [](auto& f) { EXPECT_EQ(f.read("truth.pgm"), greyPgm(2, 2)); }},
        RunCase{"ScoreRefusesAnErrorMapThatIsAHardLinkToTheLeftImage",
                [](auto& f) {
                  f.write("labels.txt", "0 1\n1 0\n");
                  f.write("truth.pgm", greyPgm(2, 2));
                  f.write("left.pgm", greyPgm(2, 2));
                  // map.png shares the inode of left.pgm. Comparing names would find nothing, and
                  // drawing the map would destroy the left image.
                  fs::create_hard_link(f / "left.pgm", f / "map.png");
                },
                "exec \"" + kCosts + "\" score labels.txt truth.pgm --left left.pgm --error-map map.png", "", 1,
                {"will not write 'map.png': it is the left image the run reads"},
                [](auto& f) { EXPECT_EQ(f.read("left.pgm"), greyPgm(2, 2)); }},
        RunCase{"DisparityRefusesAnInputUnderOneOfItsOutputNames",
                [](auto& f) {
                  f.write("l.pgm", kPgm);
                  fs::create_directory(f / "out");
                  // The right image sits under a name the run would write to. The folder holds
                  // nothing else, so filesBesides can show that not even the other outputs were
                  // started.
                  f.write("out/disparity.png", kPgm);
                },
                "exec \"" + kCosts + "\" disparity l.pgm out/disparity.png --labels 4 --out out", "", 1,
                {"will not write 'out/disparity.png': it is the right image the run reads; nothing was written"},
                [](auto& f) {
                  EXPECT_EQ(f.read("out/disparity.png"), kPgm);
                  EXPECT_EQ(filesBesides(f, {"l.pgm", "out/disparity.png"}), std::set<std::string>{});
                }},
        RunCase{"StereoRefusesAnInputUnderOneOfItsOutputNames",
                [](auto& f) {
                  f.write("r.pgm", kPgm);
                  fs::create_directory(f / "out");
                  f.write("out/bound.txt", kPgm);
                },
                "exec \"" + kCosts + "\" stereo out/bound.txt r.pgm --labels 4 --out out", "", 1,
                {"will not write 'out/bound.txt': it is the left image the run reads"},
                [](auto& f) { EXPECT_EQ(filesBesides(f, {"r.pgm", "out/bound.txt"}), std::set<std::string>{}); }},
        RunCase{"RestoreRefusesAnInputUnderOneOfItsOutputNames",
                [](auto& f) {
                  fs::create_directory(f / "out");
                  // With --format npy the run would write its table to cost.npy, the name that
                  // here belongs to the input image.
                  f.write("out/cost.npy", kPgm);
                },
                "cd out && exec \"" + kCosts + "\" restore cost.npy --labels 4 --format npy --out .", "", 1,
                {"will not write './cost.npy': it is the image the run reads"},
                [](auto& f) { EXPECT_EQ(f.read("out/cost.npy"), kPgm); }},
        RunCase{"RenderRefusesToDrawOverItsLabels", [](auto& f) { f.write("labels.txt", "0 1\n1 0\n"); },
                "exec \"" + kCosts + "\" render labels.txt --labels 2 --out labels.txt", "", 1,
                {"will not write 'labels.txt': it is the labels file the run reads"},
                [](auto& f) { EXPECT_EQ(f.read("labels.txt"), "0 1\n1 0\n"); }},
        RunCase{"ClosedStandardOutputStillGetsEveryFile", [](auto&) {},
                "{ \"" + kCosts + "\" synthetic --size 64x48 --labels 4 --out out; echo $? > status; } | head -n 1",
                "Wrote out/left.png, out/right.png and out/truth.png (disparity x 85, score with --scale 85)\n", 0, {},
                [](auto& f) {
                  // The status of the pipeline is that of head, so the command writes the tool's
                  // own status to a file. It must be 0 although the reader closed the pipe after
                  // one line.
                  EXPECT_EQ(f.read("status"), "0\n");
                  for (const char* name : {"left.png", "right.png", "truth.png", "cost.txt", "bound.txt", "Quillmar.ini"})
                    EXPECT_TRUE(f.exists(std::string("out/") + name)) << name;
                }},
        RunCase{"VersionAnswersLikeTheConsoleTool", [](auto&) {}, "exec \"" + kCosts + "\" --version",
                std::string("quillmar-costs ") + QUILLMAR_VERSION + "\n", 0, {}, nullptr},
        RunCase{"OutThatIsAFileSaysSo", [](auto& f) { pairIn(f); f.write("out", "a file"); },
                "exec \"" + kCosts + "\" stereo l.pgm r.pgm --labels 4 --out out", "", 1,
                {"'out' is a file, not a folder"}, [](auto& f) { EXPECT_EQ(f.read("out"), "a file"); }},
        RunCase{"OutBelowAFileNamesTheReason", [](auto& f) { pairIn(f); f.write("out", "a file"); },
                "exec \"" + kCosts + "\" restore l.pgm --labels 4 --out out/sub", "", 1,
                {"cannot create the folder 'out/sub': Not a directory"}, nullptr},
        RunCase{"WriteErrorsNameTheReason",
                [](auto& f) {
                  f.write("labels.txt", "0 1\n1 0\n");
                  // Each write to /dev/full fails with "No space left on device", which gives a
                  // full disk without filling one.
                  fs::create_symlink("/dev/full", f / "full.png");  // a device is written in place
                },
                "exec \"" + kCosts + "\" render labels.txt --labels 2 --out full.png", "", 1,
                {"cannot write 'full.png': No space left on device"}, nullptr},
        RunCase{"SyntheticBeyondWhatTheControlGroupLeavesWritesNothing",
                [](auto& f) { controlGroupIn(f, 200, 190); },
                "QUILLMAR_CGROUP_ROOT=cg exec \"" + kCosts + "\" synthetic --size 800x600 --labels 16 --out out", "", 1,
                {"not enough memory for 800 x 600 pixels with 16 labels", "MiB left to this process"},
                [](auto& f) { EXPECT_FALSE(f.exists("out")); }},
        RunCase{"SyntheticWithinWhatTheControlGroupLeavesRuns", [](auto& f) { controlGroupIn(f, 200, 100); },
                "QUILLMAR_CGROUP_ROOT=cg exec \"" + kCosts + "\" synthetic --size 800x600 --labels 16 --out out", "*",
                0, {}, [](auto& f) { EXPECT_TRUE(f.exists("out/Quillmar.ini")); }},
        RunCase{"StereoBeyondWhatTheControlGroupLeavesWritesNothing",
                [](auto& f) {
                  f.write("l.pgm", greyPgm(800, 600));
                  f.write("r.pgm", greyPgm(800, 600));
                  // 200 - 180 leaves 20 MiB for 800 * 600 * 16 = 7.68 million costs. The figures
                  // are mere text in the imitated files; no memory is really taken.
                  controlGroupIn(f, 200, 180);
                },
                "QUILLMAR_CGROUP_ROOT=cg exec \"" + kCosts + "\" stereo l.pgm r.pgm --labels 16 --out out", "", 1,
                {"not enough memory for 800 x 600 pixels with 16 labels"},
                [](auto& f) { EXPECT_FALSE(f.exists("out")); }},
        RunCase{"RestoreBeyondWhatTheControlGroupLeavesWritesNothing",
                [](auto& f) {
                  f.write("n.pgm", greyPgm(800, 600));
                  controlGroupIn(f, 200, 195);
                },
                "QUILLMAR_CGROUP_ROOT=cg exec \"" + kCosts + "\" restore n.pgm --labels 16 --out out", "", 1,
                {"not enough memory for 800 x 600 pixels with 16 labels"},
                [](auto& f) { EXPECT_FALSE(f.exists("out")); }},
        RunCase{"DisparityBeyondWhatTheControlGroupLeavesWritesNothing",
                [](auto& f) {
                  f.write("l.pgm", greyPgm(400, 300));
                  f.write("r.pgm", greyPgm(400, 300));
                  controlGroupIn(f, 400, 350);  // the two views need about 90 MiB
                },
                "QUILLMAR_CGROUP_ROOT=cg exec \"" + kCosts + "\" disparity l.pgm r.pgm --labels 32 --out out", "", 1,
                {"not enough memory for 400 x 300 pixels with 32 labels"},
                [](auto& f) { EXPECT_FALSE(f.exists("out")); }}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// The newer subcommands hold as the others do: write errors name their
// reason, options that are not finite are refused in one short line, and
// nothing is written.
const std::string kCalibHead = "cam0=[1000 0 32; 0 1000 24; 0 0 1]\n";

INSTANTIATE_TEST_SUITE_P(
    NewerSubcommands, Runs,
    ::testing::Values(
        RunCase{"DenoiseNamesAFullDisk",
                [](auto& f) {
                  f.write("n.pgm", kPgm);
                  fs::create_directory(f / "out");
                  fs::create_symlink("/dev/full", f / "out/denoised.png");
                },
                "exec \"" + kCosts + "\" denoise n.pgm --out out", "", 1,
                {"cannot write 'out/denoised.png': No space left on device"}, nullptr},
        RunCase{"DenoiseNamesADanglingLink",
                [](auto& f) {
                  f.write("n.pgm", kPgm);
                  fs::create_directory(f / "out");
                  fs::create_symlink("elsewhere.png", f / "out/denoised.png");
                },
                "exec \"" + kCosts + "\" denoise n.pgm --out out", "", 1,
                {"cannot write 'out/denoised.png': it is a dangling link"},
                [](auto& f) {
                  EXPECT_TRUE(fs::is_symlink(f / "out/denoised.png"));
                  EXPECT_FALSE(f.exists("out/elsewhere.png"));
                }},
        RunCase{"DenoiseNamesADirectoryInTheWay",
                [](auto& f) {
                  f.write("n.pgm", kPgm);
                  // A folder bears the name of the output file, so the run can neither open it for
                  // writing nor put a file in its place.
                  fs::create_directories(f / "out/denoised.png");
                },
                "exec \"" + kCosts + "\" denoise n.pgm --out out", "", 1,
                {"cannot write 'out/denoised.png': Is a directory"}, nullptr},
        RunCase{"DenoiseOutBelowAFileNamesTheReason", [](auto& f) { f.write("n.pgm", kPgm); f.write("out", "a file"); },
                "exec \"" + kCosts + "\" denoise n.pgm --out out/sub", "", 1,
                {"cannot create the folder 'out/sub': Not a directory"}, nullptr},
        // Refused in a line that quotes the value, not a bound of 309 digits.
        RunCase{"DenoiseSigmaNaN", [](auto& f) { f.write("n.pgm", kPgm); },
                "exec \"" + kCosts + "\" denoise n.pgm --sigma nan --out out", "", 105,
                {"--sigma: expected a positive number, not 'nan'\n", "Run with --help"},
                [](auto& f) { EXPECT_FALSE(f.exists("out")); }},
        RunCase{"DenoiseInfiniteTruncate", [](auto& f) { f.write("n.pgm", kPgm); },
                "exec \"" + kCosts + "\" denoise n.pgm --truncate inf --out out", "", 105,
                {"--truncate: expected a positive number, not 'inf'\n", "Run with --help"},
                [](auto& f) { EXPECT_FALSE(f.exists("out")); }},
        RunCase{"DenoiseZeroWeight", [](auto& f) { f.write("n.pgm", kPgm); },
                "exec \"" + kCosts + "\" denoise n.pgm --weight 0 --out out", "", 105,
                {"--weight: expected a positive number, not '0'\n", "Run with --help"},
                [](auto& f) { EXPECT_FALSE(f.exists("out")); }},
        RunCase{"ScoreNegativeBorderSaysItsRangeBriefly",
                [](auto& f) {
                  // In this table status 105 goes with two lines on standard error, the complaint
                  // and a pointer to --help. That is why such rows list two pieces, which also
                  // lets Runs accept two lines.
                  f.write("labels.txt", "0 1\n1 0\n");
                  f.write("truth.pgm", greyPgm(2, 2));
                },
                "exec \"" + kCosts + "\" score labels.txt truth.pgm --ignore-border -1", "", 105,
                {"--ignore-border: Value -1 not in range 0 to 2147483647\n", "Run with --help"}, nullptr},
        // The window's count of values overflowed.
        RunCase{"DisparityHugeMedianWindow", pairIn,
                "exec \"" + kCosts + "\" disparity l.pgm r.pgm --labels 4 --median-window 2147483647 --out out", "", 1,
                {"--median-window must be 1 to 255, not 2147483647"}, [](auto& f) { EXPECT_FALSE(f.exists("out")); }},
        RunCase{"DisparityDoffsNaN", pairIn,
                "exec \"" + kCosts + "\" disparity l.pgm r.pgm --labels 4 --focal 100 --baseline 1 --doffs nan --out out",
                "", 105, {"--doffs: expected a finite number, not 'nan'\n", "Run with --help"},
                [](auto& f) { EXPECT_FALSE(f.exists("out")); }},
        RunCase{"DisparityFocalTimesBaselineBeyondAFloat", pairIn,
                "exec \"" + kCosts + "\" disparity l.pgm r.pgm --labels 4 --focal 3e38 --baseline 10 --out out", "",
                1, {"--focal, --baseline and --doffs: the focal length times the baseline, 3e+39, is beyond a float"},
                [](auto& f) { EXPECT_FALSE(f.exists("out")); }},
        RunCase{"DisparityCalibrationOfHugeEntries",
                [](auto& f) {
                  pairIn(f);
                  // 1e308 fits a double but not a float, so the file can be parsed and the refusal
                  // has to come from the range check.
                  f.write("calib.txt", "cam0=[1e308 0 32; 0 1e308 24; 0 0 1]\ndoffs=0\nbaseline=1e308\n");
                },
                "exec \"" + kCosts + "\" disparity l.pgm r.pgm --labels 4 --calib calib.txt --out out", "", 1,
                {"'calib.txt': the focal length must be a finite number within a float's range, not 1e+308"},
                [](auto& f) { EXPECT_FALSE(f.exists("out")); }},
        RunCase{"DisparityCalibrationWithNaNDoffs",
                [](auto& f) {
                  pairIn(f);
                  // The camera matrix and the baseline are ordinary values, which leaves doffs as
                  // the single cause of the refusal.
                  f.write("calib.txt", kCalibHead + "doffs=nan\nbaseline=100\n");
                },
                "exec \"" + kCosts + "\" disparity l.pgm r.pgm --labels 4 --calib calib.txt --out out", "", 1,
                {"'calib.txt': doffs must be a finite number within a float's range, not nan"},
                [](auto& f) { EXPECT_FALSE(f.exists("out")); }}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// quillmar itself: 200 x 200 x 16 needs about 17 MiB of buffers.
void mediumProblemIn(const WorkFolder& f, int limitMiB, int usedMiB) {
  f.write("Quillmar.ini", "[bp]\nimgW=200\nimgH=200\nimgLevel=16\niterate=1\ndatacostFile=cost.txt\n"
                          "outTxt=labels.txt\noutImg=labels.png\n");
  std::string line;
  // Label 0 is the cheapest at each pixel. The cases look at whether labels.txt appears and not at
  // its content.
  for (int k = 0; k < 16; ++k) line += k ? " 1" : "0";
  std::string table;
  for (int i = 0; i < 200 * 200; ++i) table += line + "\n";
  f.write("cost.txt", table);
  controlGroupIn(f, limitMiB, usedMiB);
}

// What the machine's other processes leave (MemAvailable), in MiB, for a run
// with QUILLMAR_CGROUP_ROOT=cg; no control group has a limit.
void machineLeaves(const WorkFolder& f, int availableMiB) {
  fs::create_directories(f / "cg/proc");
  // meminfo counts in kB, so MiB are shifted by 10: 50 MiB become 51200 kB. MemFree stays at
  // roughly 976 MiB, so a run that took it for the available memory would not refuse and the case
  // would fail.
  f.write("cg/proc/meminfo", "MemTotal:       24678064 kB\nMemFree:         1000000 kB\nMemAvailable:   " +
                                 std::to_string(std::uint64_t(availableMiB) << 10) + " kB\nBuffers:           77592 kB\n");
}

INSTANTIATE_TEST_SUITE_P(
    MemoryInUse, Runs,
    ::testing::Values(
        RunCase{"ToolRefusesWhatTheMachinesOtherProcessesLeaveTooLittleFor",
                [](auto& f) {
                  // The group's limit of 100000 MiB with nothing in use cannot be the tighter
                  // bound. The 10 MiB of the machine decide, against the 17 MiB or so that the
                  // buffers need.
                  mediumProblemIn(f, 100000, 0);
                  machineLeaves(f, 10);
                },
                "QUILLMAR_CGROUP_ROOT=cg exec \"" + kTool + "\"", kBanner + "Not Enough Memory!\n", 0, {},
                [](auto& f) { EXPECT_FALSE(f.exists("labels.txt")); }},
        RunCase{"ToolRunsWhereTheMachineLeavesEnough",
                [](auto& f) {
                  mediumProblemIn(f, 100000, 0);
                  machineLeaves(f, 100);
                },
                "QUILLMAR_CGROUP_ROOT=cg exec \"" + kTool + "\"", completeRunOutput("cost.txt", 1, "labels.txt", "labels.png"),
                0, {}, [](auto& f) { EXPECT_TRUE(f.exists("labels.txt")); }},
        RunCase{"DisparityBeyondWhatTheMachineLeavesWritesNothing",
                [](auto& f) {
                  f.write("l.pgm", greyPgm(400, 300));
                  f.write("r.pgm", greyPgm(400, 300));
                  // No control group files are written here, so the machine's 50 MiB are the
                  // figure the message must quote.
                  machineLeaves(f, 50);
                },
                "QUILLMAR_CGROUP_ROOT=cg exec \"" + kCosts + "\" disparity l.pgm r.pgm --labels 32 --out out", "", 1,
                {"not enough memory for 400 x 300 pixels with 32 labels", "MiB needed, 50 MiB left to this process"},
                [](auto& f) { EXPECT_FALSE(f.exists("out")); }},
        RunCase{"SyntheticWithinWhatTheMachineLeavesRuns", [](auto& f) { machineLeaves(f, 200); },
                "QUILLMAR_CGROUP_ROOT=cg exec \"" + kCosts + "\" synthetic --size 800x600 --labels 16 --out out", "*",
                0, {}, [](auto& f) { EXPECT_TRUE(f.exists("out/Quillmar.ini")); }},
        RunCase{"ToolRefusesWhatTheGroupsUseLeavesTooLittleFor", [](auto& f) { mediumProblemIn(f, 100, 90); },
                "QUILLMAR_CGROUP_ROOT=cg exec \"" + kTool + "\"", kBanner + "Not Enough Memory!\n", 0, {},
                [](auto& f) { EXPECT_FALSE(f.exists("labels.txt")); }},
        RunCase{"ToolRunsWhereTheGroupLeavesEnough", [](auto& f) { mediumProblemIn(f, 100, 10); },
                "QUILLMAR_CGROUP_ROOT=cg exec \"" + kTool + "\"", completeRunOutput("cost.txt", 1, "labels.txt", "labels.png"),
                0, {}, [](auto& f) { EXPECT_TRUE(f.exists("labels.txt")); }}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

TEST(CompanionMemory, SyntheticTooLargeForTheAddressSpaceLimitWritesNothing) {
  if (kUnderAddressSanitizer) GTEST_SKIP() << "the address sanitizer needs more address space than the limit";
  WorkFolder folder;
  // 629145600 bytes are 600 MiB, while 4000 * 3000 * 64 is 768 million costs. The limit is set on
  // the process itself and needs no control group.
  const ToolRun run = folder.run("/bin/sh", "-c 'prlimit --as=629145600 \"" + kCosts +
                                                "\" synthetic --size 4000x3000 --labels 64 --out out'");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("quillmar-costs: not enough memory for 4000 x 3000 pixels with 64 labels"), std::string::npos)
      << run.err;
  EXPECT_FALSE(folder.exists("out"));
}

// ---------------------------------------------------------------------------
// Signals: both tools, stopped as soon as their temporary appears (the
// write-then-rename code alone is checked in pending_file_test.cpp).

std::string signalName(const ::testing::TestParamInfo<int>& info) {
  // Becomes the last part of the test's name. Whatever is not SIGINT or SIGTERM is called SIGHUP,
  // so a signal added to the list needs a branch of its own here.
  return info.param == SIGINT ? "SIGINT" : info.param == SIGTERM ? "SIGTERM" : "SIGHUP";
}

// Starts program in folder, stops it as soon as a temporary of target
// appears there, sends signal and lets it go on. Returns the wait status, or
// -1 when the temporary came and went before the stop (the run was faster).
int signalWhileWriting(const WorkFolder& folder, const std::string& program, const std::vector<std::string>& args,
                       const std::string& target, int signal) {
  const int watch = inotify_init1(IN_CLOEXEC);
  // The watch is in place before the fork, so a temporary the child creates at once is still seen.
  // Without a watch the result is -2 and not -1: the caller does not try again, and its check for
  // death by the signal fails.
  if (watch < 0 || inotify_add_watch(watch, folder.path.c_str(), IN_CREATE) < 0) return -2;
  const pid_t pid = fork();
  if (pid == 0) {
    // The child leaves with _exit on failure, so it does not run the exit handlers or flush the
    // buffers it inherited from the test process.
    if (chdir(folder.path.c_str()) != 0) _exit(5);
    const int sink = open("/dev/null", O_WRONLY);
    dup2(sink, 1);
    dup2(sink, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(6);
  }
  // A temporary is recognised by a dot, the target's name and another dot at its start:
  // ".labels.txt." followed by anything.
  const std::string prefix = "." + target + ".";
  std::string seen;
  // The bytes are read as inotify_event records, so the buffer needs their alignment.
  alignas(inotify_event) char events[8192];
  while (seen.empty()) {
    pollfd wait{watch, POLLIN, 0};
    // A run that creates no temporary ends the wait after 60 seconds. seen stays empty then and
    // the function returns -1.
    if (poll(&wait, 1, 60000) <= 0) break;
    const ssize_t got = read(watch, events, sizeof events);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      // An event can come without a name, in which case len is 0. A name is padded with NUL bytes,
      // and the conversion stops at the first one.
      const std::string name = event->len ? event->name : "";
      if (name.rfind(prefix, 0) == 0) {
        // SIGSTOP can be neither caught nor blocked, so the child has no say in where it halts.
        kill(pid, SIGSTOP);
        seen = name;
        break;
      }
      // Records vary in length: the fixed part is followed by len bytes of name, and one read can
      // return several of them.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(watch);
  // SIGSTOP takes effect some time after kill returns; only once the child
  // is really stopped does a temporary that is still there prove that the
  // rename has not happened yet.
  int stopped = 0;
  // With WUNTRACED waitpid returns for a child that has stopped as well as for one that has ended;
  // WIFSTOPPED then tells the two apart.
  if (!seen.empty()) waitpid(pid, &stopped, WUNTRACED);
  const bool caught = !seen.empty() && WIFSTOPPED(stopped) && folder.exists(seen);
  // A signal sent to a stopped process stays pending until it continues, so the child meets it
  // while its temporary is still unfinished.
  if (caught) kill(pid, signal);
  // Sent after a missed attempt too. A child left stopped would not end, and the waitpid below
  // would block.
  kill(pid, SIGCONT);
  int status = 0;
  waitpid(pid, &status, 0);
  return caught ? status : -1;
}

class SignalDuringTheWriteSlow : public ::testing::TestWithParam<int> {};

TEST_P(SignalDuringTheWriteSlow, LeavesTheOldOutputsAndNoTemporary) {
  const int signal = GetParam();
  WorkFolder folder;
  // A map of 2000 x 1500 labels writes 9 MB of text: long enough to stop
  // the run in the middle of it.
  folder.write("Quillmar.ini",
               "[bp]\nimgW=2000\nimgH=1500\nimgLevel=2\niterate=1\nc_cost=1\nd_cost=1\nthreads=2\n"
               "datacostFile=cost.txt\noutTxt=labels.txt\noutImg=labels.png\n");
  // The folder holds no cost table. The run goes on without one, as in
  // MissingCostTableIsNotOverwrittenEither, and still writes its labels.
  int status = -1;
  for (int attempt = 0; attempt < 3 && status == -1; ++attempt) {
    // A missed attempt runs to the end and replaces the labels: each
    // attempt starts from the old ones again.
    folder.write("labels.txt", "old labels");
    status = signalWhileWriting(folder, kTool, {}, "labels.txt", signal);
  }
  ASSERT_NE(status, -1) << "the run wrote its labels before it could be stopped";
  // The process has to die from the signal itself and not exit with a code, so that whoever
  // started it can see why it ended.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
  EXPECT_EQ(folder.read("labels.txt"), "old labels");
  EXPECT_EQ(temporariesIn(folder.path), std::set<std::string>{});

  // quillmar-costs: a stereo table of 800 x 600 pixels and 64 labels.
  WorkFolder pair;
  // Produces the stereo pair and, in the same folder, a cost.txt for the interrupted run to
  // replace.
  ASSERT_EQ(pair.run(kCosts, "synthetic --size 800x600 --labels 64 --out .").status, 0);
  const std::string table = pair.read("cost.txt");
  status = -1;
  for (int attempt = 0; attempt < 3 && status == -1; ++attempt) {
    // A missed attempt has written its own table by now, so the old one is put back before each
    // try.
    pair.write("cost.txt", table);
    status = signalWhileWriting(pair, kCosts, {"stereo", "left.png", "right.png", "--labels", "64", "--out", "."}, "cost.txt", signal);
  }
  ASSERT_NE(status, -1) << "the table was written before it could be stopped";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both tables on failure, each with
  // 480000 rows of 64 costs.
  EXPECT_TRUE(pair.read("cost.txt") == table);
  EXPECT_EQ(temporariesIn(pair.path), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringTheWriteSlow, ::testing::Values(SIGINT, SIGTERM, SIGHUP), signalName);

// ---------------------------------------------------------------------------
// Out of memory at any allocation of the tool's own code: the run ends with
// the complete output or with "Not Enough Memory!" on a line of its own,
// status 0, never an abort, and leaves no temporary file. Allocation n is
// made to fail for n = 1, 2, ... until a failure lands in the image library
// (the run then says "Done." although an allocation failed): what that
// library does without memory is its own affair.

struct InjectedRun {
  // Number of the allocation that is to fail, counted from 1. It also names the folder of the run.
  int n = 0;
  pid_t pid = -1;
  fs::path folder;
  ToolRun run;
};

TEST(OutOfMemory, EveryAllocationOfTheRunMayFailSlow) {
  WorkFolder root;
  const std::string settings = settingsWith("labels.txt", "labels.png", "boundFile=bound.txt\nthreads=2\n");
  const std::string bound = rowsOf(std::vector<std::string>(kW * kH, "0.25"));
  // Sought in standard error to tell a run in which the chosen allocation was reached and failed
  // from one that ended before it.
  const std::string marker = "[allocation failed on purpose]";
  // The sanitizer runtime must come first among the libraries; the
  // preloaded one only replaces operator new and delete.
  setenv("ASAN_OPTIONS", "verify_asan_link_order=0:alloc_dealloc_mismatch=0:detect_leaks=1:abort_on_error=1", 1);
  // One run per processor, but at least 2 and at most 16. A sysconf result of -1 ends up as 2 as
  // well.
  const int parallel = std::max(2, std::min(16, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN))));
  int tried = 0;
  bool reachedTheImageLibrary = false;
  // Goes through the allocations in batches: with 8 at a time the batches start at 1, 9, 17. The
  // bound of 5000 ends a sweep that does not find its end by itself, and the check after the loop
  // then fails.
  for (int first = 1; first < 5000 && !reachedTheImageLibrary; first += parallel) {
    std::vector<InjectedRun> runs(parallel);
    for (int i = 0; i < parallel; ++i) {
      InjectedRun& r = runs[i];
      r.n = first + i;
      // The runs of a batch work at the same time, so each gets a folder of its own and none sees
      // the outputs of another.
      r.folder = root.path / std::to_string(r.n);
      fs::create_directory(r.folder);
      writeFile(r.folder / "Quillmar.ini", settings);
      writeFile(r.folder / "cost.txt", plainCosts());
      writeFile(r.folder / "bound.txt", bound);
      r.pid = fork();
      if (r.pid == 0) {
        const int out = open((r.folder / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open((r.folder / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || chdir(r.folder.c_str()) != 0) _exit(120);
        dup2(out, 1);
        dup2(err, 2);
        setenv("QUILLMAR_FAIL_ALLOCATION", std::to_string(r.n).c_str(), 1);
        // The first name is an environment variable of the dynamic loader, the second a macro with
        // the path of the library to load. Both variables are set in the child after the fork, so
        // neither the test process nor the other runs lose an allocation.
        setenv("LD_PRELOAD", QUILLMAR_FAIL_ALLOCATION, 1);
        execl(kTool.c_str(), kTool.c_str(), static_cast<char*>(nullptr));
        _exit(121);
      }
    }
    // The whole batch has been started before the first wait, which is what makes the runs
    // overlap.
    for (InjectedRun& r : runs) {
      int status = 0;
      waitpid(r.pid, &status, 0);
      // A run ended by a signal, as after an abort, becomes -1 and fails the check for status 0.
      r.run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      r.run.out = readFile(r.folder / "out");
      r.run.err = readFile(r.folder / "err");
      fs::remove(r.folder / "out");
      fs::remove(r.folder / "err");
    }
    // The results are judged in rising order of n although the runs ended in any order. The first
    // one that marks the end of the sweep also discards the rest of its batch.
    for (const InjectedRun& r : runs) {
      if (reachedTheImageLibrary) break;
      const ToolRun& run = r.run;
      const bool injected = run.err.find(marker) != std::string::npos;
      if (!injected || run.out == kComplete) {
        // Past the tool's last allocation before the image, or the failure
        // fell into the image library: the sweep is done.
        reachedTheImageLibrary = true;
        break;
      }
      ++tried;
      const std::string ending = "\nNot Enough Memory!\n";
      // The line feed that ends the banner may be the same one that begins the ending, hence one
      // character less in the length. The size is tested before compare, which needs a valid start
      // position.
      const bool refused = run.out.rfind(kBanner, 0) == 0 && run.out.size() >= kBanner.size() - 1 + ending.size() &&
                           run.out.compare(run.out.size() - ending.size(), ending.size(), ending) == 0;
      EXPECT_EQ(run.status, 0) << "allocation " << r.n << ":\n" << run.out << run.err;
      EXPECT_TRUE(refused) << "allocation " << r.n << ":\n" << run.out << run.err;
      // The message stands on a line of its own, after the dots too, and
      // no empty line comes before it.
      EXPECT_EQ(run.out.find(".Not Enough"), std::string::npos) << "allocation " << r.n;
      EXPECT_EQ(run.out.find("\n\nNot Enough"), std::string::npos) << "allocation " << r.n << ":\n" << run.out;
      EXPECT_EQ(temporariesIn(r.folder), std::set<std::string>{}) << "allocation " << r.n;
    }
    // Ends the sweep with the batch that failed, since thousands of further runs would mostly
    // repeat the same report.
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_TRUE(reachedTheImageLibrary);
  // The run allocates a few hundred times before its image.
  EXPECT_GT(tried, 100);
  RecordProperty("failedAllocations", tried);
}

// ---------------------------------------------------------------------------
// Root-only cases: another user, and a control group of our own.

constexpr uid_t kOtherUser = 48213;
// Numbers are enough: chown and setresuid accept ids that have no account on the machine.
constexpr uid_t kThirdUser = 48214;

// Runs command under /bin/sh in folder as user uid (and group uid), which
// needs root; output files are opened before the switch.
ToolRun runAsUser(const WorkFolder& folder, uid_t uid, const std::string& command) {
  ToolRun result;
  const fs::path outFile = folder.path / ".stdout", errFile = folder.path / ".stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    // Opened while the child is still root, because the other user may have no right to create
    // files in this folder.
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || chdir(folder.path.c_str()) != 0) _exit(120);
    dup2(out, 1);
    dup2(err, 2);
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. Real, effective and saved ids are all set, so the command cannot switch back to
    // root.
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(121);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(122);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  result.out = readFile(outFile);
  result.err = readFile(errFile);
  fs::remove(outFile);
  fs::remove(errFile);
  return result;
}

// fs.protected_symlinks on for as long as the record lives, restored after;
// a lock keeps concurrent test processes from restoring it under each other.
struct ProtectedSymlinks {
  // Held from the constructor to the destructor; closing the descriptor releases the lock.
  int lock = -1;
  // The value found at the start. Empty means the setting could not be read, and the destructor
  // then writes nothing.
  std::string before;
  bool on = false;
  ProtectedSymlinks() {
    lock = open("/tmp/quillmar-protected-symlinks.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Waits until another holder is done. Reading the setting before that could take the other
    // process's temporary 1 for the machine's own value.
    if (lock >= 0) flock(lock, LOCK_EX);
    before = readFile("/proc/sys/fs/protected_symlinks");
    if (before.rfind("1", 0) == 0) {
      on = true;
      return;
    }
    writeFile("/proc/sys/fs/protected_symlinks", "1\n");
    // The write may be refused, for example in a container, so the value read back decides whether
    // the setting is on.
    on = readFile("/proc/sys/fs/protected_symlinks").rfind("1", 0) == 0;
  }
  ~ProtectedSymlinks() {
    // The old value is restored before the lock is released, so the next process to get the lock
    // reads the real setting.
    if (!before.empty() && before.rfind("1", 0) != 0) writeFile("/proc/sys/fs/protected_symlinks", before);
    if (lock >= 0) close(lock);
  }
};

TEST(AnotherUser, LinkPlantedInAStickyFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a link owned by another user";
  // Lives to the end of the test, so the setting is on while the tool runs.
  ProtectedSymlinks protection;
  if (!protection.on) GTEST_SKIP() << "fs.protected_symlinks is off and cannot be turned on here";
  WorkFolder shared, victim;
  // A /tmp of our own: world-writable and sticky, owned by root.
  ::chmod(shared.path.c_str(), 01777);
  plainProblem(shared);
  victim.write("precious.txt", "precious");
  fs::create_symlink(victim / "precious.txt", shared / "labels.txt");
  // lchown changes the owner of the link and not of precious.txt. In a sticky, world-writable
  // folder the kernel then follows a link only for its owner or if the folder's owner owns it;
  // here root runs the tool, root owns the folder and the link is another user's, so opening it
  // fails with EACCES.
  ASSERT_EQ(lchown((shared / "labels.txt").c_str(), kOtherUser, kOtherUser), 0);
  const ToolRun run = shared.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kComplete);
  EXPECT_EQ(run.err, "cannot write the label text \"labels.txt\": " + std::string(std::strerror(EACCES)) + "\n");
  EXPECT_EQ(victim.read("precious.txt"), "precious");
  EXPECT_TRUE(fs::is_symlink(shared / "labels.txt"));
  EXPECT_TRUE(isPng(shared.read("labels.png")));
}

TEST(AnotherUser, FileInAFolderTheUserCannotWriteIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  WorkFolder folder;
  ::chmod(folder.path.c_str(), 0755);  // root's, readable by all, writable by root only
  plainProblem(folder, settingsWith("labels.txt", ""));
  // 500 bytes are more than the 80 of the new labels, so remains of the old content would show in
  // the comparison.
  folder.write("labels.txt", std::string(500, 'x'));
  ASSERT_EQ(chown((folder / "labels.txt").c_str(), kOtherUser, kOtherUser), 0);
  // The user may write this file but cannot create a temporary beside it. The same inode after the
  // run proves that the existing file was filled.
  const ino_t before = statOf(folder / "labels.txt").st_ino;
  const ToolRun run = runAsUser(folder, kOtherUser, "exec \"" + kTool + "\"");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, completeRunOutput("cost.txt", 2, "labels.txt", ""));
  EXPECT_EQ(folder.read("labels.txt"), plainLabels());
  EXPECT_EQ(statOf(folder / "labels.txt").st_ino, before);
  EXPECT_EQ(temporariesIn(folder.path), std::set<std::string>{});
}

TEST(AnotherUser, ReplacedFileKeepsItsOwnerOrIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as other users";
  WorkFolder folder;
  ::chmod(folder.path.c_str(), 01777);
  plainProblem(folder, settingsWith("mine.txt", ""));
  // Root replaces another user's file and gives the new one the old owner.
  folder.write("mine.txt", "old");
  // Owner and group get different ids, so a run that restored just one of the two, or mixed them
  // up, would fail.
  ASSERT_EQ(chown((folder / "mine.txt").c_str(), kOtherUser, kThirdUser), 0);
  ::chmod((folder / "mine.txt").c_str(), 0664);
  ToolRun run = folder.run();
  EXPECT_EQ(run.err.find("mine.txt"), std::string::npos) << run.err;
  struct stat info = statOf(folder / "mine.txt");
  EXPECT_EQ(info.st_uid, kOtherUser);
  EXPECT_EQ(info.st_gid, kThirdUser);
  // The group's write bit is the telling one: a file newly made under the usual umask of 022 would
  // be 0644.
  EXPECT_EQ(info.st_mode & 0777, 0664u);
  EXPECT_EQ(folder.read("mine.txt"), plainLabels());
  // A third user may write the world-writable file but not rename over it
  // in the sticky folder, nor give a new file its owner: written in place.
  ::chmod((folder / "mine.txt").c_str(), 0666);
  folder.write("mine.txt", "old");
  // The world-writable folder would let this user create a temporary, so the unchanged inode is
  // what shows that the run fell back to the existing file.
  const ino_t before = statOf(folder / "mine.txt").st_ino;
  ::chmod((folder / "cost.txt").c_str(), 0644);
  ::chmod((folder / "Quillmar.ini").c_str(), 0644);
  run = runAsUser(folder, kThirdUser, "exec \"" + kTool + "\"");
  EXPECT_EQ(run.err.find("mine.txt"), std::string::npos) << run.err;
  info = statOf(folder / "mine.txt");
  EXPECT_EQ(info.st_ino, before);
  EXPECT_EQ(info.st_uid, kOtherUser);
  EXPECT_EQ(folder.read("mine.txt"), plainLabels());
  EXPECT_EQ(temporariesIn(folder.path), std::set<std::string>{});
}

// A memory control group below our own, removed at the end.
struct ChildControlGroup {
  // The limit is set on parent while the runs join child, so a tool that looked at its own group
  // alone would find no limit.
  fs::path parent, child;
  bool ready = false;
  // parentLimit is in bytes. An early return leaves ready false, and the tests then skip.
  ChildControlGroup(std::uint64_t parentLimit) {
    // Our own group in the v1 memory hierarchy, where this machine has it.
    const std::string own = readFile("/proc/self/cgroup");
    std::size_t at = own.find(":memory:");
    std::string base;
    if (at != std::string::npos) {
      const std::size_t end = own.find('\n', at);
      // 8 is the length of ":memory:". For the line "7:memory:/a" at is 1 and end is 11, so the
      // path starts at 9 and is 11 - 1 - 8 = 2 characters long, "/a".
      base = "/sys/fs/cgroup/memory" + own.substr(at + 8, end - at - 8);
    } else if (own.rfind("0::", 0) == 0) {
      // The v2 entry has the form "0::/path"; the path starts behind its first 3 characters and
      // ends with the line.
      base = "/sys/fs/cgroup" + own.substr(3, own.find('\n') - 3);
      if (readFile(base + "/cgroup.controllers").find("memory") == std::string::npos) return;
    } else {
      return;
    }
    // The process id keeps test processes that run at the same time from sharing a group.
    const std::string tag = "quillmar-test-" + std::to_string(getpid());
    parent = fs::path(base) / tag;
    child = parent / "run";
    std::error_code error;
    if (!fs::create_directory(parent, error)) return;
    const bool v1 = at != std::string::npos;
    writeFile(parent / (v1 ? "memory.limit_in_bytes" : "memory.max"), std::to_string(parentLimit));
    // In v2 a child group gets the memory controller once its parent passes it on; v1 has no such
    // step.
    if (!v1) writeFile(parent / "cgroup.subtree_control", "+memory");
    fs::create_directory(child, error);
    // The limit is read back because a refused write would go unnoticed and the test would run
    // without one. Comparing the start of the text ignores the line feed the kernel adds.
    ready = !error && readFile(parent / (v1 ? "memory.limit_in_bytes" : "memory.max")).rfind(std::to_string(parentLimit), 0) == 0;
  }
  ~ChildControlGroup() {
    // The child goes first, since a group that still has children cannot be removed. rmdir is
    // enough: the files inside belong to the kernel and vanish with the group. Processes must have
    // left it by then.
    if (!child.empty()) rmdir(child.c_str());
    if (!parent.empty()) rmdir(parent.c_str());
  }
};

TEST(ControlGroup, LimitOfAnAncestorGroupRefusesTheRunUpFront) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a control group";
  ChildControlGroup group(std::uint64_t{1} << 30);
  if (!group.ready) GTEST_SKIP() << "no memory control group can be made here";
  // About 2 GiB of buffers, well below the machine's memory but twice the
  // limit of the run's parent group; the run's own group has no limit.
  WorkFolder folder;
  folder.write("Quillmar.ini",
               "[bp]\nimgW=2000\nimgH=1000\nimgLevel=64\niterate=1\ndatacostFile=cost.txt\noutTxt=labels.txt\n");
  // The shell moves itself into the group and then becomes the tool through exec. The process id
  // stays the same, so the tool starts as a member.
  const ToolRun run = folder.run("/bin/sh", "-c 'echo $$ > \"" + (group.child / "cgroup.procs").string() +
                                                "\" && exec \"" + kTool + "\"'");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kBanner + "Not Enough Memory!\n");
  // Outside the group the check lets the same problem through.
  EXPECT_GT(usableMemoryBytes(), *problemBytes(2000, 1000, 64, false));
}

// A process that holds memory in the run's group, beside it: the memory it
// holds is not the run's to take. The group's limit bounds the holder too.
TEST(ControlGroup, MemoryHeldBesideTheRunRefusesItUpFront) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a control group";
  ChildControlGroup group(std::uint64_t{1} << 30);
  if (!group.ready) GTEST_SKIP() << "no memory control group can be made here";
  // 600 x 500 x 32: about 260 MiB of buffers, a quarter of the limit.
  WorkFolder folder;
  folder.write("Quillmar.ini",
               "[bp]\nimgW=600\nimgH=500\nimgLevel=32\niterate=1\ndatacostFile=cost.txt\noutTxt=labels.txt\n");
  std::string line = "0";
  for (int k = 1; k < 32; ++k) line += " 1";
  std::string table;
  for (int i = 0; i < 600 * 500; ++i) table += line + "\n";
  // A full table is needed, because the second run of this test is meant to go through to its
  // labels.
  folder.write("cost.txt", table);
  const std::string inGroup = "-c 'echo $$ > \"" + (group.child / "cgroup.procs").string() + "\" && exec \"" + kTool + "\"'";

  // The holder: 850 MiB touched in the same group, until the test closes
  // the pipe.
  int ready[2], release[2];
  // Through ready the holder reports that its memory is taken. release carries no data: closing
  // its write end is the sign to stop.
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    // The holder must give up its own copy of the write end, or its read on release would not see
    // the end of the pipe when the test closes the other copy.
    close(release[1]);
    // Joins the group before it allocates, because memory is charged to the group the process is
    // in when a page is first touched.
    writeFile(group.child / "cgroup.procs", std::to_string(getpid()));
    const std::size_t bytes = std::size_t{850} << 20;
    char* held = static_cast<char*>(std::malloc(bytes));
    // malloc alone only reserves addresses. Writing to each page makes it real memory that counts
    // against the group.
    if (held) std::memset(held, 1, bytes);
    const char done = held ? 'y' : 'n';
    if (write(ready[1], &done, 1) != 1) _exit(1);
    char ignored;
    while (read(release[0], &ignored, 1) > 0) {
    }
    // Reads from the block after the wait, so the memory is in use until the very end and the exit
    // status confirms it.
    _exit(held && held[bytes / 2] == 1 ? 0 : 1);
  }
  // With this copy closed, a holder that dies before it reports makes the read below return 0
  // instead of waiting without end.
  close(ready[1]);
  close(release[0]);
  char started = 0;
  const bool holding = read(ready[0], &started, 1) == 1 && started == 'y';
  close(ready[0]);
  ToolRun besideHolder;
  // 850 of 1024 MiB are held, which leaves 174 for a run that needs about 260.
  if (holding) besideHolder = folder.run("/bin/sh", inGroup);
  // The holder is released and reaped before any assertion can end the test. Otherwise it could
  // stay behind and keep the group from being removed.
  close(release[1]);
  int status = 0;
  waitpid(holder, &status, 0);
  ASSERT_TRUE(holding) << "the holder could not take its memory";
  EXPECT_EQ(besideHolder.status, 0) << besideHolder.err;
  EXPECT_EQ(besideHolder.out, kBanner + "Not Enough Memory!\n");
  EXPECT_FALSE(folder.exists("labels.txt"));

  // With the holder gone the same run fits in the same group.
  const ToolRun alone = folder.run("/bin/sh", inGroup);
  EXPECT_EQ(alone.status, 0) << alone.err;
  // Shows that the refusal came from the memory held beside the run and not from the group's limit
  // or the size of the problem.
  EXPECT_EQ(alone.out.find("Not Enough Memory!"), std::string::npos) << alone.out;
  EXPECT_TRUE(folder.exists("labels.txt"));
}

}  // namespace
}  // namespace quillmar::testing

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
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "io/pending_file.h"
#include "solver/belief_solver.h"
#include "solver/memory_limits.h"
#include "tests/run_tool.h"

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;

// The paths of the two programs come from the build as macros. Commands below put them in double
// quotes, so that a path with spaces stays one shell word.
const std::string kTool = QUILLMAR_BINARY;
const std::string kCosts = QUILLMAR_COSTS_BINARY;

constexpr int kW = 6, kH = 4, kL = 3;

// The text of extra lands at the end of the [bp] section, so each key passed in it must bring its
// own line feed. The lines c_cost=1 and d_cost=4 are searched for literally by smoothness(), and
// iterate=2 has to agree with the 2 given to completeRunOutput.
std::string settingsWith(const std::string& outTxt, const std::string& outImg, const std::string& extra = "") {
  return "[bp]\nimgW=" + std::to_string(kW) + "\nimgH=" + std::to_string(kH) + "\nimgLevel=" + std::to_string(kL) +
         "\niterate=2\nc_cost=1\nd_cost=4\ndatacostFile=cost.txt\noutTxt=" + outTxt + "\noutImg=" + outImg + "\n" +
         extra;
}
const std::string kSettings = settingsWith("labels.txt", "labels.png");

// Label (x + y) mod L is the clear best at every pixel.
std::string plainCosts(int rows = kW * kH) {
  // Row r belongs to pixel (r % kW, r / kW). Row 7 is pixel (1, 1), whose best label is (1 + 1) %
  // 3 = 2, so it reads "5 5 0". A count other than kW * kH gives tables that are too short or too
  // long but agree with the normal one on the rows they share.
  std::string text;
  for (int r = 0; r < rows; ++r) {
    const int best = (r % kW + r / kW) % kL;
    for (int k = 0; k < kL; ++k) text += std::string(k ? " " : "") + (k == best ? "0" : "5");
    text += "\n";
  }
  return text;
}

// What the label text file holds for plainCosts.
std::string plainLabels() {
  // Two spaces follow each label, the last of a row included, and rows end in CR LF. The first row
  // is "0  1  2  0  1  2  " and takes 6 * 3 + 2 = 20 bytes, so the whole map is 80 bytes long.
  std::string text;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) text += std::to_string((x + y) % kL) + "  ";
    text += "\r\n";
  }
  return text;
}

// A line feed goes after the last row too, so a table built here does not end in an unfinished
// line.
std::string rowsOf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Standard output of a run that goes through to its end with the default file names. Many refusals
// below still expect exactly this text, because a skipped output or an odd table is told on
// standard error alone.
const std::string kComplete = completeRunOutput("cost.txt", 2, "labels.txt", "labels.png");

// The search is pinned to position 0, which makes it a prefix test. The hex escape ends at P,
// which is not a hex digit, so the literal is the four signature bytes.
bool isPng(const std::string& bytes) { return bytes.rfind("\x89PNG", 0) == 0; }

// Follows symbolic links, so a link reports the inode and mode of its target. When the call fails
// the inode is set to 0, which keeps a missing file from comparing equal to a real one.
struct stat statOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) info.st_ino = 0;
  return info;
}

std::set<std::string> temporariesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp") != std::string::npos) names.insert(name);
  }
  return names;
}

// ---------------------------------------------------------------------------
// One table of runs: each prepares a folder, runs a command there and checks
// standard output, the exit status, what standard error names and the files
// left behind.

struct RunCase {
  // Becomes the last part of the test's name, so it must be made of letters and digits and be
  // unique within its INSTANTIATE block.
  const char* name;
  // Called without a null check, so each case has to supply one, even if its body is empty.
  std::function<void(const WorkFolder&)> prepare;
  std::string command;          // run by /bin/sh in the folder; "" runs quillmar
  std::string out;              // expected standard output exactly; "*" for any
  int status;
  // The number of pieces is also the upper limit for the number of lines on standard error, so a
  // case that expects two messages has to list a piece for each.
  std::vector<std::string> err;  // pieces standard error must hold; empty: it must be empty
  // May be null; the shared checks of output, status and leftovers then have to suffice.
  std::function<void(const WorkFolder&)> check;
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter. Without it a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class Runs : public ::testing::TestWithParam<RunCase> {};

// Prepares a fresh folder, runs the command in it and compares the results in a fixed order:
// status, standard output, the pieces and line count of standard error, leftover temporaries, and
// last the case's own check. These are mostly EXPECTs, so one failure does not hide the later
// ones.
TEST_P(Runs, KeepTheContractAndNameWhatTheyRefuse) {
  const RunCase& c = GetParam();
  WorkFolder folder;
  c.prepare(folder);
  // The command is put between single quotes, so it must not contain a single quote itself. An
  // empty command takes the other branch, which starts the tool without a shell in between.
  const ToolRun run = c.command.empty() ? folder.run() : folder.run("/bin/sh", "-c '" + c.command + "'");
  EXPECT_EQ(run.status, c.status) << run.err;
  if (c.out != "*") {
    EXPECT_EQ(run.out, c.out) << run.err;
  }
  if (c.err.empty()) {
    EXPECT_EQ(run.err, "");
  }
  for (const std::string& piece : c.err) EXPECT_NE(run.err.find(piece), std::string::npos) << piece << "\nin: " << run.err;
  // One line per diagnostic.
  if (!c.err.empty()) {
    // At most, not exactly, as many lines as pieces: two pieces may describe two parts of one
    // message. What this catches is an additional diagnostic that the case does not expect.
    EXPECT_LE(static_cast<std::size_t>(std::count(run.err.begin(), run.err.end(), '\n')), c.err.size()) << run.err;
  }
  EXPECT_EQ(temporariesIn(folder.path), std::set<std::string>{});
  if (c.check) c.check(folder);
}

// Cases that need another table or settings file call this first and then overwrite the one file
// they care about.
void plainProblem(const WorkFolder& f, const std::string& settings = kSettings) {
  f.write("Quillmar.ini", settings);
  f.write("cost.txt", plainCosts());
}

// Runs quillmar under sh, for cases that need a umask, a pipe or a limit.
std::string shellRun(const std::string& before, const std::string& after = "") {
  // With "umask 022;" in front, the result is umask 022; followed by the quoted path, so the
  // setting holds for the tool started by the same shell.
  return before + " \"" + kTool + "\"" + after;
}

// A rejected settings file is reported on standard output after the banner. The cases that expect
// this text also expect status 0, so callers cannot tell it from the exit status.
const std::string kLabelsInvalid = kBanner + "Invalid Quillmar.ini!\n";

// Output names that already exist as something other than an ordinary file with one name, and the
// modes that result. An output that cannot be written is skipped with a message, while the run
// goes on to the other output and still ends with status 0.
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
                  // Both halves matter. Renaming a new file over labels.txt itself would also
                  // produce the right text under that name, but would replace the link and leave
                  // real.txt old.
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
                  // Opening the link for writing with creation allowed would have made
                  // missing.txt, so its absence shows that the link was recognised first.
                  EXPECT_FALSE(f.exists("missing.txt"));
                  EXPECT_TRUE(isPng(f.read("labels.png")));
                }},
        RunCase{"LinkLoopIsNamedAndSkipped",
                [](auto& f) {
                  plainProblem(f);
                  // The two links name each other, so resolving either of them never reaches a
                  // file.
                  fs::create_symlink("loop.png", f / "labels.png");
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
                  // Under umask 022 an ordinary new file would come out as 0666 & ~022 = 0644.
                  // Neither 0600 nor 0604 can arise that way, so these bits must have been taken
                  // from the replaced files.
                  EXPECT_EQ(statOf(f / "labels.txt").st_mode & 0777, 0600u);
                  EXPECT_EQ(statOf(f / "labels.png").st_mode & 0777, 0604u);
                }},
        RunCase{"NewFilesFollowTheUmask", [](auto& f) { plainProblem(f); }, shellRun("umask 027;"), kComplete, 0, {},
                [](auto& f) {
                  // Here nothing is replaced, so the mask decides: 0666 & ~027 = 0640.
                  EXPECT_EQ(statOf(f / "labels.txt").st_mode & 0777, 0640u);
                  EXPECT_EQ(statOf(f / "labels.png").st_mode & 0777, 0640u);
                }},
        RunCase{"HardLinkedFileIsWrittenInPlace",
                [](auto& f) {
                  plainProblem(f);
                  // Much longer than the 80 bytes of label text, so a write in place that did not
                  // shorten the file would leave x's behind the labels.
                  f.write("labels.txt", std::string(1000, 'x'));
                  fs::create_hard_link(f / "labels.txt", f / "twin.txt");
                },
                "", kComplete, 0, {},
                [](auto& f) {
                  EXPECT_EQ(f.read("twin.txt"), plainLabels());
                  // The same inode with two names shows that the file was written in place. A
                  // rename would have given labels.txt a new inode and left twin.txt with the old
                  // contents.
                  EXPECT_EQ(statOf(f / "twin.txt").st_ino, statOf(f / "labels.txt").st_ino);
                  EXPECT_EQ(statOf(f / "labels.txt").st_nlink, 2u);
                }}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    SharedNames, Runs,
    ::testing::Values(
        RunCase{"TextNamesTheImage", [](auto& f) { plainProblem(f, settingsWith("labels.png", "labels.png")); }, "",
                completeRunOutput("cost.txt", 2, "labels.png", "labels.png"), 0,
                {"cannot write the label text \"labels.png\": it is the same file as the label image",
                 "cannot write the label image \"labels.png\": it is the same file as the label text"},
                [](auto& f) { EXPECT_FALSE(f.exists("labels.png")); }},
        RunCase{"TextAndImageNameOneFileTwoWays",
                [](auto& f) {
                  plainProblem(f, settingsWith("out.png", "sub/../out.png"));
                  fs::create_directory(f / "sub");
                  f.write("out.png", "old");
                },
                "", completeRunOutput("cost.txt", 2, "out.png", "sub/../out.png"), 0,
                {"\"out.png\": it is the same file as the label image",
                 "\"sub/../out.png\": it is the same file as the label text"},
                [](auto& f) { EXPECT_EQ(f.read("out.png"), "old"); }},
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

// The quoting has layers. The test wraps the command in single quotes for sh, sh hands the
// double-quoted part to bash, and the escaped quotes inside reach bash as plain ones around the
// tool's path. A reader that leaves early must cost neither the output files nor the status 0.
INSTANTIATE_TEST_SUITE_P(
    Pipes, Runs,
    ::testing::Values(
        // pipefail: the status is quillmar's, not head's.
        RunCase{"HeadReadsTwoLines", [](auto& f) { plainProblem(f); },
                "exec bash -c \"set -o pipefail; \\\"" + kTool + "\\\" | head -n 2\"", kBanner, 0, {},
                [](auto& f) {
                  // The reader stops after the banner, so later writes to standard output may
                  // fail; the files must be complete nevertheless.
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
  // Relies on plainCosts ending in a line feed. Without one the last find would return npos, npos
  // + 1 would wrap to 0, and the loop would start again from the top without end.
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\n', at);
    lines.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  for (auto& [row, text] : replaced) lines[row] = text;
  return rowsOf(lines);
}

// The figures are kW * kH rows and kL numbers written out by hand. Each case appends the reason
// that follows the colon, and some add the line feed to pin the end of the message.
const std::string kMismatch = "the table \"cost.txt\" does not match the settings (24 rows of 3 numbers): ";

// A table of the wrong shape is described in one line, but the run is not stopped: status 0 and
// the complete standard output are expected in each of these cases.
INSTANTIATE_TEST_SUITE_P(
    Tables, Runs,
    ::testing::Values(
        RunCase{"MatchingTablesSayNothing",
                [](auto& f) {
                  plainProblem(f, settingsWith("labels.txt", "labels.png", "boundFile=bound.txt\n"));
                  std::string bound;
                  // Alternates whole and fractional strengths and ends the rows with CR LF, so the
                  // carriage return must not be counted as a token or as part of the number.
                  for (int r = 0; r < kW * kH; ++r) bound += r % 2 ? "0.5\r\n" : "0\r\n";
                  f.write("bound.txt", bound);
                },
                "", kComplete, 0, {}, nullptr},
        RunCase{"FewerRows",
                [](auto& f) {
                  plainProblem(f);
                  // Five rows are present, so the sixth line is the first one missing.
                  f.write("cost.txt", plainCosts(5));
                },
                "", kComplete, 0, {kMismatch + "only 5 rows, so line 6 is the first missing\n"}, nullptr},
        RunCase{"MoreRows",
                [](auto& f) {
                  plainProblem(f);
                  // The unfinished text after the 100 rows counts as row 101, although no line
                  // feed ends it. Only the first 24 rows are used, so the labels checked below
                  // stay the normal ones.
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
                  // The 8 is the length of "cost.txt". The name appears in the settings once, so
                  // the first match is the data-cost entry.
                  settings.replace(settings.find("cost.txt"), 8, "cost.fifo");
                  plainProblem(f, settings);
                  // A failed ASSERT leaves this lambda but not the test body, which would go on to
                  // run the command. The message expected for the pipe says "more than 24 rows"
                  // without a total, unlike the 101 counted for a regular file.
                  ASSERT_EQ(mkfifo((f / "cost.fifo").c_str(), 0600), 0);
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
  // The size must be at least that of kSettings, because the subtraction below is unsigned and
  // would wrap to a huge count.
  std::string text = kSettings;
  const std::string comment = "; " + std::string(97, 'p') + "\n";
  while (text.size() + comment.size() <= size) text += comment;
  // A comment line is 2 + 97 + 1 = 100 bytes, so at most 99 bytes remain here. Line feeds fill
  // them, which hits the requested size to the byte without cutting a comment in half.
  text += std::string(size - text.size(), '\n');
  return text;
}

// The limit of 16 MiB is inclusive: a file of exactly that size is read and one more byte makes it
// invalid. A refused file leaves the run without outputs, but still with status 0.
INSTANTIATE_TEST_SUITE_P(
    Settings, Runs,
    ::testing::Values(
        RunCase{"SixteenMebibytesAreRead",
                [](auto& f) {
                  plainProblem(f);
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
                  // Extends the file without writing data, so it takes almost no disk space. The
                  // constant is 64 bits wide because 6 << 30 does not fit in an int.
                  ASSERT_EQ(::truncate((f / "Quillmar.ini").c_str(), std::int64_t{6} << 30), 0);
                },
                "", kLabelsInvalid, 0, {"Quillmar.ini: larger than 16 MiB"}, nullptr},
        RunCase{"NulByteEndsTheValue",
                [](auto& f) {
                  plainProblem(f);
                  // The explicit length of 15 (10 characters, the NUL, 4 more) is needed, since
                  // building the string from the literal alone would stop at the NUL and the case
                  // would test nothing.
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
  // The limit is given in KiB, so it is about 1.9 GiB, less than the 3 GiB file. The exec replaces
  // the shell, which makes the status the tool's own.
  const ToolRun run = folder.run("/bin/sh", "-c 'ulimit -v 2000000; exec \"" + kTool + "\"'");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kLabelsInvalid);
}

// ---------------------------------------------------------------------------
// quillmar-costs: the range of the costs, and its outputs written like
// quillmar's.

std::string greyPgm(int width, int height) {
  // A binary PGM: a short text header, then one byte per pixel. The values step by 37 modulo 256
  // (0, 37, 74, ..., 222, 3), and since 37 is odd all 256 greys occur before they repeat. The
  // image is textured and the same on each run.
  std::string bytes = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (int i = 0; i < width * height; ++i) bytes += static_cast<char>((i * 37) % 256);
  return bytes;
}

// Weights whose largest data cost would pass 1e30 are refused with status 1 before the folder out
// is made. In the stereo case 1e29 * 20 = 2e30 is over the limit. In the first case 1e35 * 16384
// is about 1.6e39, beyond the largest float of about 3.4e38, which fits the inf in the expected
// message.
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
                  f.write("out/cost.txt", "old");
                  ::chmod((f / "out/cost.txt").c_str(), 0600);
                },
                "exec \"" + kCosts + "\" restore noisy.pgm --labels 8 --weight 1e20 --sigma 10 --out out", "*", 0, {},
                [](auto& f) {
                  // The mode of the earlier cost.txt survives, as it does for quillmar's own
                  // outputs.
                  EXPECT_EQ(statOf(f / "out/cost.txt").st_mode & 0777, 0600u);
                  // A weight of 1e20 is large but gives a smoothness near 6e22, well within the
                  // limit, and it has to appear in the settings file with its digits intact.
                  EXPECT_NE(f.read("out/Quillmar.ini").find("d_cost=5.9750193e+22"), std::string::npos)
                      << f.read("out/Quillmar.ini");
                }},
        RunCase{"CompanionRefusesADanglingLink",
                [](auto& f) {
                  f.write("noisy.pgm", greyPgm(16, 12));
                  fs::create_directory(f / "out");
                  // A relative link is resolved from the folder that holds it, so the target would
                  // be out/elsewhere.txt, the name checked below. Unlike quillmar, which skips
                  // such an output and ends with 0, this tool fails with status 1.
                  fs::create_symlink("elsewhere.txt", f / "out/cost.txt");
                },
                "exec \"" + kCosts + "\" restore noisy.pgm --labels 8 --out out", "", 1, {"cannot write"},
                [](auto& f) {
                  EXPECT_TRUE(fs::is_symlink(f / "out/cost.txt"));
                  EXPECT_FALSE(f.exists("out/elsewhere.txt"));
                }}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Signals. The shared write-then-rename code first, in a child process that
// stops with a temporary open; then both tools, stopped as soon as their
// temporary appears.

struct ChildWithTemporary {
  pid_t pid = -1;
  std::string temporary;
};

// A child that begins writing target and then waits for signals.
ChildWithTemporary childWritingTo(const fs::path& target, bool ignoreHangup) {
  int ready[2];
  if (pipe(ready) != 0) return {};
  ChildWithTemporary child;
  child.pid = fork();
  if (child.pid == 0) {
    close(ready[0]);
    if (ignoreHangup) std::signal(SIGHUP, SIG_IGN);
    PendingFile file;
    if (!beginPendingFile(file, target.c_str()) || !writePendingFile(file, "partial", 7)) _exit(3);
    const std::string name = file.temporaryName + "\n";
    if (write(ready[1], name.data(), name.size()) < 0) _exit(4);
    for (;;) pause();
  }
  close(ready[1]);
  char name[512] = {};
  const ssize_t got = read(ready[0], name, sizeof name - 1);
  close(ready[0]);
  if (got > 1) child.temporary.assign(name, static_cast<std::size_t>(got - 1));
  return child;
}

class SignalCleanup : public ::testing::TestWithParam<int> {};

TEST_P(SignalCleanup, RemovesTheTemporaryAndEndsAsTheSignalWould) {
  const int signal = GetParam();
  WorkFolder folder;
  folder.write("out.txt", "old");
  ChildWithTemporary child = childWritingTo(folder / "out.txt", false);
  ASSERT_GT(child.pid, 0);
  ASSERT_FALSE(child.temporary.empty());
  EXPECT_TRUE(folder.exists(child.temporary));
  kill(child.pid, signal);
  int status = 0;
  waitpid(child.pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
  EXPECT_EQ(temporariesIn(folder.path), std::set<std::string>{});
  EXPECT_EQ(folder.read("out.txt"), "old");
}

std::string signalName(const ::testing::TestParamInfo<int>& info) {
  // A value other than the first two is named SIGHUP, so adding a signal to the list needs a
  // branch here too; otherwise two instances would get the same name.
  return info.param == SIGINT ? "SIGINT" : info.param == SIGTERM ? "SIGTERM" : "SIGHUP";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalCleanup, ::testing::Values(SIGINT, SIGTERM, SIGHUP), signalName);

TEST(SignalCleanup, AnIgnoredSignalStaysIgnored) {
  WorkFolder folder;
  ChildWithTemporary child = childWritingTo(folder / "out.txt", true);
  ASSERT_GT(child.pid, 0);
  kill(child.pid, SIGHUP);
  // Still running a moment later: nohup's choice holds.
  usleep(100000);
  int status = 0;
  EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), 0);
  kill(child.pid, SIGTERM);
  waitpid(child.pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(temporariesIn(folder.path), std::set<std::string>{});
}

// Starts program in folder, stops it as soon as a temporary of target
// appears there, sends signal and lets it go on. Returns the wait status, or
// -1 when the temporary came and went before the stop (the run was faster).
int signalWhileWriting(const WorkFolder& folder, const std::string& program, const std::vector<std::string>& args,
                       const std::string& target, int signal) {
  // The watch is set before the fork, so a temporary created at once is queued and cannot be
  // missed. A result of -2 means the watch could not be set; callers repeat the attempt for -1
  // alone.
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, folder.path.c_str(), IN_CREATE) < 0) return -2;
  const pid_t pid = fork();
  // In the child, the function ends with _exit instead of exit on failure, so that the copied test
  // process runs no exit handlers and does not flush buffers it shares with the parent.
  if (pid == 0) {
    if (chdir(folder.path.c_str()) != 0) _exit(5);
    const int sink = open("/dev/null", O_WRONLY);
    dup2(sink, 1);
    dup2(sink, 2);
    std::vector<char*> argv;
    // execv takes pointers to non-const characters but does not write through them. The strings
    // belong to program and args, which outlive the call, and the list has to end with a null
    // pointer.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(6);
  }
  // A temporary for labels.txt is recognised by a name that begins with ".labels.txt."; what
  // follows varies. This ties the test to the naming used by the write-then-rename code.
  const std::string prefix = "." + target + ".";
  std::string seen;
  // The bytes are read as inotify_event structures below, so the buffer needs their alignment.
  alignas(inotify_event) char events[8192];
  while (seen.empty()) {
    pollfd wait{watch, POLLIN, 0};
    // Gives up after a minute without an event, or on an error. The variable seen is then empty,
    // no signal is sent, and the attempt counts as missed.
    if (poll(&wait, 1, 60000) <= 0) break;
    const ssize_t got = read(watch, events, sizeof events);
    // One read may deliver several events of different sizes. Each is a fixed header followed by
    // len bytes of name, so the step has to add both.
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      const std::string name = event->len ? event->name : "";
      if (name.rfind(prefix, 0) == 0) {
        // Sent as soon as the name matches, before any bookkeeping, to keep the time in which the
        // child could finish its write short.
        kill(pid, SIGSTOP);
        seen = name;
        break;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(watch);
  // SIGSTOP takes effect some time after kill returns; only once the child
  // is really stopped does a temporary that is still there prove that the
  // rename has not happened yet.
  int stopped = 0;
  // With WUNTRACED the wait returns once the child has stopped. It also returns if the child ended
  // first; WIFSTOPPED is then false and the attempt counts as missed.
  if (!seen.empty()) waitpid(pid, &stopped, WUNTRACED);
  const bool caught = !seen.empty() && WIFSTOPPED(stopped) && folder.exists(seen);
  // A signal sent to a stopped process stays pending, so it takes effect when SIGCONT lets the
  // child go on, with the temporary still in place.
  if (caught) kill(pid, signal);
  // Sent in the missed case as well, because a child left stopped would make the wait below hang.
  kill(pid, SIGCONT);
  int status = 0;
  waitpid(pid, &status, 0);
  return caught ? status : -1;
}

class SignalDuringTheWriteSlow : public ::testing::TestWithParam<int> {};

// Checks one signal against both tools: the process must die of that signal, the old output must
// be untouched and no temporary may remain. Up to three attempts are made, as a run can finish
// before the stop takes hold.
TEST_P(SignalDuringTheWriteSlow, LeavesTheOldOutputsAndNoTemporary) {
  const int signal = GetParam();
  WorkFolder folder;
  // A map of 2000 x 1500 labels writes 9 MB of text: long enough to stop
  // the run in the middle of it.
  folder.write("Quillmar.ini",
               "[bp]\nimgW=2000\nimgH=1500\nimgLevel=2\niterate=1\nc_cost=1\nd_cost=1\nthreads=2\n"
               "datacostFile=cost.txt\noutTxt=labels.txt\noutImg=labels.png\n");
  // No cost.txt is written in this folder. The run reports that and still writes its labels, as
  // the case MissingCostTableIsNotOverwrittenEither expects, so the large table need not be made.
  int status = -1;
  for (int attempt = 0; attempt < 3 && status == -1; ++attempt) {
    // A missed attempt runs to the end and replaces the labels: each
    // attempt starts from the old ones again.
    folder.write("labels.txt", "old labels");
    status = signalWhileWriting(folder, kTool, {}, "labels.txt", signal);
  }
  ASSERT_NE(status, -1) << "the run wrote its labels before it could be stopped";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
  EXPECT_EQ(folder.read("labels.txt"), "old labels");
  EXPECT_EQ(temporariesIn(folder.path), std::set<std::string>{});

  // quillmar-costs: a stereo table of 800 x 600 pixels and 64 labels.
  WorkFolder pair;
  // Writes the image pair and a cost.txt into the same folder. The stereo run below uses the pair
  // as its input and is stopped while it replaces that table.
  ASSERT_EQ(pair.run(kCosts, "synthetic --size 800x600 --labels 64 --out .").status, 0);
  const std::string table = pair.read("cost.txt");
  status = -1;
  for (int attempt = 0; attempt < 3 && status == -1; ++attempt) {
    // Puts the old table back for the same reason as above: a missed attempt has already replaced
    // it.
    pair.write("cost.txt", table);
    status = signalWhileWriting(pair, kCosts, {"stereo", "left.png", "right.png", "--labels", "64", "--out", "."}, "cost.txt", signal);
  }
  ASSERT_NE(status, -1) << "the table was written before it could be stopped";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
  // Compares inside EXPECT_TRUE because EXPECT_EQ would print both tables on a mismatch, with
  // millions of numbers each.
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
  // Which allocation is made to fail, counted from 1; it also names the run's folder.
  int n = 0;
  pid_t pid = -1;
  fs::path folder;
  ToolRun run;
};

// Runs the tool in batches, each run with one more allocation that succeeds before the failing
// one. The runs of a batch go side by side in folders of their own, are all waited for, and are
// then judged in order of n until one shows that the sweep is over.
TEST(OutOfMemory, EveryAllocationOfTheRunMayFailSlow) {
  WorkFolder root;
  // The boundary table and the second thread are there so that the allocations they cause are part
  // of the sweep.
  const std::string settings = settingsWith("labels.txt", "labels.png", "boundFile=bound.txt\nthreads=2\n");
  const std::string bound = rowsOf(std::vector<std::string>(kW * kH, "0.25"));
  // Looked for on standard error to tell that an allocation really failed. When it is absent, the
  // run made fewer than n allocations.
  const std::string marker = "[allocation failed on purpose]";
  // The sanitizer runtime must come first among the libraries; the
  // preloaded one only replaces operator new and delete.
  setenv("ASAN_OPTIONS", "verify_asan_link_order=0:alloc_dealloc_mismatch=0:detect_leaks=1:abort_on_error=1", 1);
  // At least 2 and at most 16 runs at a time. If sysconf cannot tell and returns -1, the outer max
  // still gives 2.
  const int parallel = std::max(2, std::min(16, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN))));
  int tried = 0;
  bool reachedTheImageLibrary = false;
  // Batches cover n without gaps: with 8 at a time, 1 to 8 and then 9 to 16. The bound of 5000
  // ends a sweep that never reaches the image library, and the check after the loop then fails.
  for (int first = 1; first < 5000 && !reachedTheImageLibrary; first += parallel) {
    std::vector<InjectedRun> runs(parallel);
    for (int i = 0; i < parallel; ++i) {
      InjectedRun& r = runs[i];
      r.n = first + i;
      r.folder = root.path / std::to_string(r.n);
      fs::create_directory(r.folder);
      writeFile(r.folder / "Quillmar.ini", settings);
      writeFile(r.folder / "cost.txt", plainCosts());
      writeFile(r.folder / "bound.txt", bound);
      r.pid = fork();
      if (r.pid == 0) {
        const int out = open((r.folder / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open((r.folder / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The files are opened before the change of folder. Exit codes 120 and 121 stand for a
        // failed setup and a failed exec, and both fail the later check for status 0.
        if (out < 0 || err < 0 || chdir(r.folder.c_str()) != 0) _exit(120);
        dup2(out, 1);
        dup2(err, 2);
        // The quoted name is an environment variable holding the number of the failing allocation.
        // The same word without quotes on the next line is a build macro with the path of the
        // library to preload. Both are set after the fork, so the test process itself is not
        // affected.
        setenv("QUILLMAR_FAIL_ALLOCATION", std::to_string(r.n).c_str(), 1);
        setenv("LD_PRELOAD", QUILLMAR_FAIL_ALLOCATION, 1);
        execl(kTool.c_str(), kTool.c_str(), static_cast<char*>(nullptr));
        _exit(121);
      }
    }
    // All children of the batch are collected before the first is judged, so leaving the loop
    // below early leaves no process behind.
    for (InjectedRun& r : runs) {
      int status = 0;
      waitpid(r.pid, &status, 0);
      // A run ended by a signal, such as an abort, becomes -1 and so cannot pass for status 0.
      r.run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      r.run.out = readFile(r.folder / "out");
      r.run.err = readFile(r.folder / "err");
      fs::remove(r.folder / "out");
      fs::remove(r.folder / "err");
    }
    for (const InjectedRun& r : runs) {
      if (reachedTheImageLibrary) break;
      const ToolRun& run = r.run;
      const bool injected = run.err.find(marker) != std::string::npos;
      // Either no allocation failed, so n lies past the last one, or one failed and the output is
      // complete all the same. Runs are looked at in rising n, so the first of these ends the
      // sweep and the rest of the batch is not judged.
      if (!injected || run.out == kComplete) {
        // Past the tool's last allocation before the image, or the failure
        // fell into the image library: the sweep is done.
        reachedTheImageLibrary = true;
        break;
      }
      ++tried;
      const std::string ending = "\nNot Enough Memory!\n";
      // The message may follow the banner directly. The line feed that ends the banner is then
      // also the one that begins the ending, so the two overlap by one character, hence the - 1.
      // The size test also keeps the subtraction in the next line from wrapping on short output.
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
    // Stops after the first batch with a failure, since later allocations would probably fail
    // alike and flood the report.
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_TRUE(reachedTheImageLibrary);
  // The run allocates a few hundred times before its image.
  EXPECT_GT(tried, 100);
  // Puts the number into GoogleTest's XML report, where a change in the count of allocations can
  // be followed.
  RecordProperty("failedAllocations", tried);
}

// ---------------------------------------------------------------------------
// Root-only cases: another user, and a control group of our own.

constexpr uid_t kOtherUser = 48213;
// Plain numbers are enough for chown and setresuid; no account with these ids has to exist.
constexpr uid_t kThirdUser = 48214;

// Runs command under /bin/sh in folder as user uid (and group uid), which
// needs root; output files are opened before the switch.
ToolRun runAsUser(const WorkFolder& folder, uid_t uid, const std::string& command) {
  ToolRun result;
  // Created by root inside the run's folder, so capturing works even where the other user may not
  // create files.
  const fs::path outFile = folder.path / ".stdout", errFile = folder.path / ".stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || chdir(folder.path.c_str()) != 0) _exit(120);
    dup2(out, 1);
    dup2(err, 2);
    // The order matters: supplementary groups first, then the group, then the user, because a
    // process that has given up root may no longer change its groups. Setting the real, effective
    // and saved ids together leaves no way back to root.
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(121);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(122);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  result.out = readFile(outFile);
  result.err = readFile(errFile);
  // Removed so that the folder holds just what the run itself left when the caller inspects it.
  fs::remove(outFile);
  fs::remove(errFile);
  return result;
}

// fs.protected_symlinks on for as long as the record lives, restored after;
// a lock keeps concurrent test processes from restoring it under each other.
struct ProtectedSymlinks {
  int lock = -1;
  std::string before;
  bool on = false;
  ProtectedSymlinks() {
    // The setting is shared by the whole machine, so the lock has to be taken before the old value
    // is read. Otherwise a second process could record the temporary 1 as the original.
    lock = open("/tmp/quillmar-protected-symlinks.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) flock(lock, LOCK_EX);
    before = readFile("/proc/sys/fs/protected_symlinks");
    // Already on, so nothing is written. The destructor sees the 1 in before and writes nothing
    // either.
    if (before.rfind("1", 0) == 0) {
      on = true;
      return;
    }
    writeFile("/proc/sys/fs/protected_symlinks", "1\n");
    // Read back instead of trusting the write, which can be refused even to root, for example in a
    // container.
    on = readFile("/proc/sys/fs/protected_symlinks").rfind("1", 0) == 0;
  }
  ~ProtectedSymlinks() {
    // An empty value means the setting could not be read, so there is nothing to restore. The old
    // value goes back before the lock is released by the close below.
    if (!before.empty() && before.rfind("1", 0) != 0) writeFile("/proc/sys/fs/protected_symlinks", before);
    if (lock >= 0) close(lock);
  }
};

// The kernel refuses the link because the folder is sticky and world-writable and the link's owner
// is neither the user following it nor the folder's owner. The run must report that refusal, leave
// the link and its target alone, and still write the image.
TEST(AnotherUser, LinkPlantedInAStickyFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a link owned by another user";
  // Lives until the end of the test, so the setting stays on during the run.
  ProtectedSymlinks protection;
  if (!protection.on) GTEST_SKIP() << "fs.protected_symlinks is off and cannot be turned on here";
  WorkFolder shared, victim;
  // A /tmp of our own: world-writable and sticky, owned by root.
  ::chmod(shared.path.c_str(), 01777);
  plainProblem(shared);
  victim.write("precious.txt", "precious");
  fs::create_symlink(victim / "precious.txt", shared / "labels.txt");
  // Changes the owner of the link itself; chown would follow it and change precious.txt instead.
  ASSERT_EQ(lchown((shared / "labels.txt").c_str(), kOtherUser, kOtherUser), 0);
  const ToolRun run = shared.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kComplete);
  // The whole of standard error is compared here, so a second message would fail the test too.
  EXPECT_EQ(run.err, "cannot write the label text \"labels.txt\": " + std::string(std::strerror(EACCES)) + "\n");
  EXPECT_EQ(victim.read("precious.txt"), "precious");
  EXPECT_TRUE(fs::is_symlink(shared / "labels.txt"));
  EXPECT_TRUE(isPng(shared.read("labels.png")));
}

TEST(AnotherUser, FileInAFolderTheUserCannotWriteIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  WorkFolder folder;
  ::chmod(folder.path.c_str(), 0755);  // root's, readable by all, writable by root only
  // The image name is left empty because this user cannot create files in the folder; the text
  // alone is tested.
  plainProblem(folder, settingsWith("labels.txt", ""));
  // Longer than the 80 bytes of the labels, so a missing truncation would show as x's at the end.
  folder.write("labels.txt", std::string(500, 'x'));
  ASSERT_EQ(chown((folder / "labels.txt").c_str(), kOtherUser, kOtherUser), 0);
  const ino_t before = statOf(folder / "labels.txt").st_ino;
  const ToolRun run = runAsUser(folder, kOtherUser, "exec \"" + kTool + "\"");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, completeRunOutput("cost.txt", 2, "labels.txt", ""));
  EXPECT_EQ(folder.read("labels.txt"), plainLabels());
  // The same inode shows that the existing file was written. The user owns the file but may not
  // create a temporary beside it, so replacing it was not possible.
  EXPECT_EQ(statOf(folder / "labels.txt").st_ino, before);
  EXPECT_EQ(temporariesIn(folder.path), std::set<std::string>{});
}

// Two halves on one file: root may replace it and must give the new file the old owner, group and
// mode; a user who can do neither must write into the existing file.
TEST(AnotherUser, ReplacedFileKeepsItsOwnerOrIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as other users";
  WorkFolder folder;
  ::chmod(folder.path.c_str(), 01777);
  plainProblem(folder, settingsWith("mine.txt", ""));
  // Root replaces another user's file and gives the new one the old owner.
  folder.write("mine.txt", "old");
  // User and group get different ids, so a mix-up of the two would show in the checks below.
  ASSERT_EQ(chown((folder / "mine.txt").c_str(), kOtherUser, kThirdUser), 0);
  ::chmod((folder / "mine.txt").c_str(), 0664);
  ToolRun run = folder.run();
  EXPECT_EQ(run.err.find("mine.txt"), std::string::npos) << run.err;
  struct stat info = statOf(folder / "mine.txt");
  EXPECT_EQ(info.st_uid, kOtherUser);
  EXPECT_EQ(info.st_gid, kThirdUser);
  EXPECT_EQ(info.st_mode & 0777, 0664u);
  EXPECT_EQ(folder.read("mine.txt"), plainLabels());
  // A third user may write the world-writable file but not rename over it
  // in the sticky folder, nor give a new file its owner: written in place.
  ::chmod((folder / "mine.txt").c_str(), 0666);
  folder.write("mine.txt", "old");
  // Taken after root has rewritten the contents, so it is the inode the third user's run finds.
  const ino_t before = statOf(folder / "mine.txt").st_ino;
  ::chmod((folder / "cost.txt").c_str(), 0644);
  ::chmod((folder / "Quillmar.ini").c_str(), 0644);
  run = runAsUser(folder, kThirdUser, "exec \"" + kTool + "\"");
  EXPECT_EQ(run.err.find("mine.txt"), std::string::npos) << run.err;
  info = statOf(folder / "mine.txt");
  EXPECT_EQ(info.st_ino, before);
  // Together with the unchanged inode this shows a write in place: a new file made by the third
  // user would belong to that user.
  EXPECT_EQ(info.st_uid, kOtherUser);
  EXPECT_EQ(folder.read("mine.txt"), plainLabels());
  EXPECT_EQ(temporariesIn(folder.path), std::set<std::string>{});
}

// A memory control group below our own, removed at the end.
struct ChildControlGroup {
  // The limit is set on parent, while the run is put into child, so the limit can be found only by
  // walking up from the run's own group.
  fs::path parent, child;
  bool ready = false;
  ChildControlGroup(std::uint64_t parentLimit) {
    // Our own group in the v1 memory hierarchy, where this machine has it.
    const std::string own = readFile("/proc/self/cgroup");
    // A version 1 line looks like 9:memory:/some/group. The 8 added below is the length of
    // ":memory:", which leaves the path up to the end of the line.
    std::size_t at = own.find(":memory:");
    std::string base;
    if (at != std::string::npos) {
      const std::size_t end = own.find('\n', at);
      base = "/sys/fs/cgroup/memory" + own.substr(at + 8, end - at - 8);
    } else if (own.rfind("0::", 0) == 0) {
      base = "/sys/fs/cgroup" + own.substr(3, own.find('\n') - 3);
      // In version 2 the memory controller may be absent at this level. The record then stays not
      // ready and the test is skipped.
      if (readFile(base + "/cgroup.controllers").find("memory") == std::string::npos) return;
    } else {
      return;
    }
    // The process id keeps test processes that run at the same time from using the same group.
    const std::string tag = "quillmar-test-" + std::to_string(getpid());
    parent = fs::path(base) / tag;
    child = parent / "run";
    std::error_code error;
    if (!fs::create_directory(parent, error)) return;
    const bool v1 = at != std::string::npos;
    writeFile(parent / (v1 ? "memory.limit_in_bytes" : "memory.max"), std::to_string(parentLimit));
    // In version 2 a group passes a controller on to its children only when it is enabled here, so
    // this has to come before the child is made.
    if (!v1) writeFile(parent / "cgroup.subtree_control", "+memory");
    fs::create_directory(child, error);
    // Reads the limit back, since the write is not checked. Comparing a prefix leaves the line
    // feed at the end out of account.
    ready = !error && readFile(parent / (v1 ? "memory.limit_in_bytes" : "memory.max")).rfind(std::to_string(parentLimit), 0) == 0;
  }
  ~ChildControlGroup() {
    // The child goes first, because a group that still has children cannot be removed. Plain rmdir
    // is used, as the control files inside cannot be deleted one by one.
    if (!child.empty()) rmdir(child.c_str());
    if (!parent.empty()) rmdir(parent.c_str());
  }
};

TEST(ControlGroup, LimitOfAnAncestorGroupRefusesTheRunUpFront) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a control group";
  // A limit of 1 GiB on the parent group. The record is declared before the run and removes its
  // groups at the end of the test, when the run has left them.
  ChildControlGroup group(std::uint64_t{1} << 30);
  if (!group.ready) GTEST_SKIP() << "no memory control group can be made here";
  // About 2 GiB of buffers, well below the machine's memory but twice the
  // limit of the run's parent group; the run's own group has no limit.
  WorkFolder folder;
  folder.write("Quillmar.ini",
               "[bp]\nimgW=2000\nimgH=1000\nimgLevel=64\niterate=1\ndatacostFile=cost.txt\noutTxt=labels.txt\n");
  // The shell writes its own process id into the child group and then execs the tool. The process
  // stays the same, so the tool is in the group from its first instruction.
  const ToolRun run = folder.run("/bin/sh", "-c 'echo $$ > \"" + (group.child / "cgroup.procs").string() +
                                                "\" && exec \"" + kTool + "\"'");
  EXPECT_EQ(run.status, 0) << run.err;
  // The folder holds no cost.txt and standard output shows just the banner and the refusal, so the
  // decision falls before the solver starts.
  EXPECT_EQ(run.out, kBanner + "Not Enough Memory!\n");
  // Outside the group the check lets the same problem through.
  EXPECT_GT(usableMemoryBytes(), *problemBytes(2000, 1000, 64, false));
}

// ---------------------------------------------------------------------------
// The control-group reader on hierarchies laid out in a folder.

TEST(ControlGroupLimit, TakesTheLowestOfTheGroupAndItsAncestorsInBothVersions) {
  WorkFolder root;
  auto limit = [&](const std::string& folder, const std::string& file, const std::string& value) {
    fs::create_directories(root / folder);
    root.write(folder + "/" + file, value + "\n");
  };
  // v2: the group's own limit is "max", its parent's 3 GiB, the root's none.
  limit("v2/a", "memory.max", "3221225472");
  limit("v2/a/b", "memory.max", "max");
  // v1 mounted from a sub-tree (as in a container): /docker/x is mounted at
  // the mount point; the process sits in /docker/x/y with 2 GiB above it.
  limit("v1", "memory.limit_in_bytes", "2147483648");
  limit("v1/y", "memory.limit_in_bytes", "9223372036854771712");
  const std::string mounts =
      "30 23 0:26 / /v2 rw,nosuid - cgroup2 cgroup2 rw\n"
      "31 23 0:27 /docker/x /v1 rw,nosuid - cgroup cgroup rw,memory\n"
      "32 23 0:28 / /cpu rw - cgroup cgroup rw,cpu\n";
  EXPECT_EQ(controlGroupMemoryLimit("0::/a/b\n", mounts, root.path.string()), std::uint64_t{3} << 30);
  EXPECT_EQ(controlGroupMemoryLimit("4:memory:/docker/x/y\n0::/a/b\n", mounts, root.path.string()),
            std::uint64_t{2} << 30);
  EXPECT_EQ(controlGroupMemoryLimit("4:cpu:/a\n", mounts, root.path.string()), kNoMemoryLimit);
  EXPECT_EQ(controlGroupMemoryLimit("", "", root.path.string()), kNoMemoryLimit);
}

}  // namespace
}  // namespace quillmar::testing

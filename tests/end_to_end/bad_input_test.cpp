// Bad inputs run through the built tool as a user would: whatever they hold,
// the run prints the banner, ends with status 0, and leaves its outputs
// either correct or absent.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>

#include "tests/support/run_tool.h"

namespace quillmar::testing {
namespace {

constexpr int kW = 6, kH = 4;

// The lines in extra come after the last key and so belong to the same [bp] section. The two
// iterations set here are the 2 that the tests hand to completeRunOutput, so both must change
// together.
std::string settingsFor(int L, const std::string& extra = "") {
  return "[bp]\nimgW=" + std::to_string(kW) + "\nimgH=" + std::to_string(kH) +
         "\nimgLevel=" + std::to_string(L) + "\niterate=2" +
         "\nc_cost=1\nd_cost=4\ndatacostFile=cost.txt\noutTxt=labels.txt\noutImg=labels.png\n" + extra;
}

// A table whose best label is clear at every pixel: label (x + y) mod L.
std::string plainCosts(int L, int rows = kW * kH) {
  // Row r stands for pixel (r % kW, r / kW), with cost 0 for its best label and 5 for the others.
  // With 3 labels, row 7 is pixel (1, 1), whose best label is 2, giving "5 5 0". Asking for more
  // than 24 rows continues the pattern below the picture.
  std::string text;
  for (int r = 0; r < rows; ++r) {
    int best = (r % kW + r / kW) % L;
    for (int k = 0; k < L; ++k) {
      if (k) text += ' ';
      text += k == best ? '0' : '5';
    }
    text += "\n";
  }
  return text;
}

// Parses the label text file: H CR-LF lines of W labels, each followed by
// two spaces. Empty when the text is not in that form or a label is out of
// range.
std::optional<std::vector<int>> parseLabels(const std::string& text, int W, int H, int L) {
  // The position at moves past each piece only once it has matched, so any deviation ends the
  // parse. A picture of two labels in one row reads "0  1  \r\n".
  std::vector<int> labels;
  std::size_t at = 0;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      std::size_t end = text.find("  ", at);
      // Finding the separator right at the start means an empty number, which is refused like a
      // missing separator.
      if (end == std::string::npos || end == at) return std::nullopt;
      std::string number = text.substr(at, end - at);
      // Only digits pass, so a sign, a stray line end or a letter is refused here before std::stoi
      // sees it.
      if (number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
      int label = std::stoi(number);
      if (label < 0 || label >= L) return std::nullopt;
      labels.push_back(label);
      at = end + 2;
    }
    if (text.compare(at, 2, "\r\n") != 0) return std::nullopt;
    at += 2;
  }
  // Bytes after the last row fail the parse, which is how leftovers of an older, longer file show
  // up.
  if (at != text.size()) return std::nullopt;
  return labels;
}

// The outputs are either both absent or both complete and consistent.
void expectOutputsCorrectOrAbsent(const WorkFolder& folder, int L, const std::string& txt = "labels.txt",
                                  const std::string& img = "labels.png") {
  if (folder.exists(txt)) {
    auto labels = parseLabels(folder.read(txt), kW, kH, L);
    // An ASSERT leaves only this helper, not the calling test; it is needed here because the
    // labels are dereferenced below.
    ASSERT_TRUE(labels) << folder.read(txt);
    if (folder.exists(img)) {
      // Reading unchanged keeps the file's own channel count and depth; the default mode would
      // convert a grey picture to three channels and the type check would fail.
      cv::Mat image = cv::imread((folder / img).string(), cv::IMREAD_UNCHANGED);
      ASSERT_EQ(image.type(), CV_8UC1);
      ASSERT_EQ(image.cols, kW);
      ASSERT_EQ(image.rows, kH);
      // Label 0 is white and higher labels get darker in equal whole steps. With 3 labels the step
      // is 127, giving 255, 128 and 1; with 256 labels it is 1. A single label would divide by
      // zero, so its step is 0 and every pixel is 255.
      int step = L > 1 ? 255 / (L - 1) : 0;
      for (int i = 0; i < kW * kH; ++i)
        EXPECT_EQ(image.data[i], 255 - (*labels)[i] * step) << "pixel " << i;
    }
  }
  // Nothing half-written is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(folder.path)) {
    std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

// Both endings go with status 0; they differ in what follows the banner: the one-line complaint
// about the settings, or the full text of a two-iteration run.
enum class Ends { invalid, complete };

// One row of the table: prepare fills an empty folder, the other fields say what the run must
// leave. The name becomes part of the test's name, so it has to be unique and made of letters,
// digits or underscores.
struct BadInput {
  const char* name;
  std::function<void(const WorkFolder&)> prepare;
  // Has to equal the imgLevel that prepare writes when outputs are expected, since it sets both
  // the allowed label range and the grey step of the image check.
  int labels;
  Ends ends;
  bool outputs;  // both outputs expected
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadInput; without it a failure would print the struct's raw bytes.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class BadInputs : public ::testing::TestWithParam<BadInput> {};

// The banner is checked before the ending, so output that breaks off early fails there first.
// Existence of the two files is compared with the row, then their contents are checked for form
// and consistency, not for particular labels.
TEST_P(BadInputs, EndCleanly) {
  const BadInput& c = GetParam();
  WorkFolder folder;
  c.prepare(folder);
  ToolRun run = folder.run();
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.out.substr(0, kBanner.size()), kBanner);
  if (c.ends == Ends::invalid) {
    EXPECT_EQ(run.out, kBanner + "Invalid Quillmar.ini!\n");
  } else {
    EXPECT_EQ(run.out, completeRunOutput("cost.txt", 2, "labels.txt", "labels.png"));
  }
  EXPECT_EQ(folder.exists("labels.txt"), c.outputs);
  EXPECT_EQ(folder.exists("labels.png"), c.outputs);
  expectOutputsCorrectOrAbsent(folder, c.labels);
}

void write(const WorkFolder& f, const std::string& name, const std::string& bytes) { f.write(name, bytes); }

// A linear congruential generator whose unsigned arithmetic wraps, so a seed gives the same bytes
// on each run. Each byte is bits 16 to 23 of the state; seed 1 starts with 0xC6.
std::string garbage(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (char& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<char>(seed >> 16);
  }
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputs,
    ::testing::Values(
        BadInput{"BinaryGarbageSettings", [](auto& f) { write(f, "Quillmar.ini", garbage(4096, 1)); }, 2,
                 Ends::invalid, false},
        BadInput{"OddCaseSpacesAndQuotes",
                 [](auto& f) {
                   // The same settings as settingsFor(3) apart from spelling: keys and section in
                   // mixed case, spaces and tabs around names, both kinds of quotes, CR-LF ends.
                   // The expected console text is that of the plain form, so quotes must not
                   // survive into the file names.
                   write(f, "Quillmar.ini",
                         "[ Bp ]\r\n  IMGW = 6\r\nimgh\t=\t4\r\nIMGLEVEL='3'\r\n iterate = \"2\" \r\n"
                         "C_COST=1\r\nd_cost = 4\r\nDataCostFile = \"cost.txt\"\r\n"
                         "outtxt=labels.txt\r\nOUTIMG = labels.png\r\n");
                   write(f, "cost.txt", plainCosts(3));
                 },
                 3, Ends::complete, true},
        BadInput{"AbsurdThreadCount",
                 [](auto& f) {
                   write(f, "Quillmar.ini", settingsFor(3, "threads=100000\n"));
                   write(f, "cost.txt", plainCosts(3));
                 },
                 3, Ends::complete, true},
        BadInput{"OneLabel",
                 [](auto& f) {
                   write(f, "Quillmar.ini", settingsFor(1));
                   write(f, "cost.txt", plainCosts(1));
                 },
                 1, Ends::complete, true},
        BadInput{"TwoHundredFiftySixLabels",
                 [](auto& f) {
                   // Labels 0 to 255 just fill a byte, and the next case, with one label more, is
                   // expected to be refused as invalid settings.
                   write(f, "Quillmar.ini", settingsFor(256));
                   write(f, "cost.txt", plainCosts(256));
                 },
                 256, Ends::complete, true},
        BadInput{"TwoHundredFiftySevenLabels",
                 [](auto& f) {
                   write(f, "Quillmar.ini", settingsFor(257));
                   write(f, "cost.txt", plainCosts(256));
                 },
                 257, Ends::invalid, false},
        BadInput{"MissingCostTable", [](auto& f) { write(f, "Quillmar.ini", settingsFor(3)); }, 3,
                 Ends::complete, true},
        BadInput{"EmptyCostTable",
                 [](auto& f) {
                   // An empty table is not an error for the run: it must complete and write both
                   // outputs, whose labels only need to be in range. The missing, folder and
                   // garbage tables are held to the same.
                   write(f, "Quillmar.ini", settingsFor(3));
                   write(f, "cost.txt", "");
                 },
                 3, Ends::complete, true},
        BadInput{"CostTableIsAFolder",
                 [](auto& f) {
                   write(f, "Quillmar.ini", settingsFor(3));
                   std::filesystem::create_directory(f / "cost.txt");
                 },
                 3, Ends::complete, true},
        BadInput{"GarbageCostTable",
                 [](auto& f) {
                   write(f, "Quillmar.ini", settingsFor(5));
                   write(f, "cost.txt", garbage(20000, 2));
                 },
                 5, Ends::complete, true},
        BadInput{"VeryLongLine",
                 [](auto& f) {
                   write(f, "Quillmar.ini", settingsFor(3));
                   // The first line grows to 200000 characters, which is 40000 numbers where 3 are
                   // wanted, and 24 ordinary rows follow it.
                   std::string line;
                   while (line.size() < 200000) line += "1.25 ";
                   write(f, "cost.txt", line + "\n" + plainCosts(3));
                 },
                 3, Ends::complete, true},
        BadInput{"NanInfAndHugeCosts",
                 [](auto& f) {
                   write(f, "Quillmar.ini", settingsFor(3));
                   std::string text;
                   // Six rows repeat over a picture 6 wide, so each one fills a whole column. 1e39
                   // lies beyond the largest float, about 3.4e38, and 1e-45 is down at the
                   // smallest subnormal.
                   const char* rows[] = {"nan nan nan", "inf 0 -inf", "1e38 1e39 -1e39", "-nan 1 2",
                                         "1e-45 0 0",   "infinity nan 3"};
                   for (int r = 0; r < kW * kH; ++r) text += std::string(rows[r % 6]) + "\n";
                   write(f, "cost.txt", text);
                 },
                 3, Ends::complete, true},
        BadInput{"FewerRows",
                 [](auto& f) {
                   write(f, "Quillmar.ini", settingsFor(3));
                   // Five rows cover only the first five pixels; the other 19 have no costs of
                   // their own.
                   write(f, "cost.txt", plainCosts(3, 5));
                 },
                 3, Ends::complete, true},
        BadInput{"MoreRows",
                 [](auto& f) {
                   write(f, "Quillmar.ini", settingsFor(3));
                   write(f, "cost.txt", plainCosts(3, 100));
                 },
                 3, Ends::complete, true},
        BadInput{"BoundaryOutsideRangeAndNan",
                 [](auto& f) {
                   write(f, "Quillmar.ini", settingsFor(3, "boundFile=bound.txt\n"));
                   write(f, "cost.txt", plainCosts(3));
                   std::string text;
                   // One value per pixel, the eight repeating three times over the 24 pixels.
                   const char* values[] = {"-2", "1.5", "nan", "1", "0", "inf", "-inf", "0.5"};
                   for (int r = 0; r < kW * kH; ++r) text += std::string(values[r % 8]) + "\n";
                   write(f, "bound.txt", text);
                 },
                 3, Ends::complete, true},
        BadInput{"MissingBoundaryTable",
                 [](auto& f) {
                   write(f, "Quillmar.ini", settingsFor(3, "boundFile=bound.txt\n"));
                   write(f, "cost.txt", plainCosts(3));
                 },
                 3, Ends::complete, true}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return info.param.name; });

TEST(BadInputs, ReadOnlyCostTableIsRead) {
  WorkFolder folder;
  folder.write("Quillmar.ini", settingsFor(3));
  folder.write("cost.txt", plainCosts(3));
  // The permissions are replaced, not added to, so the owner loses write access and the tool has
  // to open the table for reading only.
  std::filesystem::permissions(folder / "cost.txt", std::filesystem::perms::owner_read);
  ToolRun run = folder.run();
  EXPECT_EQ(run.status, 0);
  auto labels = parseLabels(folder.read("labels.txt"), kW, kH, 3);
  ASSERT_TRUE(labels);
  // The costs are strong enough that every pixel keeps its own best label.
  for (int r = 0; r < kW * kH; ++r) EXPECT_EQ((*labels)[r], (r % kW + r / kW) % 3) << r;
}

TEST(BadInputs, LongPathIsARealPath) {
  WorkFolder folder;
  // About 3000 characters in folders of 99 characters each: far beyond any
  // fixed-size buffer, within what the system can open.
  std::string relative;
  while (relative.size() < 3000) relative += std::string(99, 'd') + "/";
  std::filesystem::create_directories(folder / relative);
  // Only the table and the text output lie at the end of the long path; the image stays in the
  // work folder. The console text must repeat both paths in full, so a shortened path fails the
  // comparison below.
  std::string costPath = relative + "cost.txt", outTxt = relative + "labels.txt";
  folder.write(costPath, plainCosts(3));
  folder.write("Quillmar.ini", "[bp]\nimgW=6\nimgH=4\nimgLevel=3\niterate=2\nc_cost=1\nd_cost=4\ndatacostFile=" +
                                   costPath + "\noutTxt=" + outTxt + "\noutImg=labels.png\n");
  ToolRun run = folder.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, completeRunOutput(costPath, 2, outTxt, "labels.png"));
  auto labels = parseLabels(folder.read(outTxt), kW, kH, 3);
  ASSERT_TRUE(labels);
  EXPECT_EQ((*labels)[kW + 1], 2);  // pixel (1, 1) prefers label 2
}

TEST(BadInputs, PathBeyondWhatTheSystemOpensIsNamedAndTheRunGoesOn) {
  WorkFolder folder;
  // 5000 characters exceed both the 255 Linux file systems usually allow a name and the 4096 of a
  // path, so neither file can be opened. Standard output still reads like a normal run; the
  // complaints go to standard error, and the image is written.
  std::string longPath(5000, 'p');
  folder.write("Quillmar.ini", "[bp]\nimgW=6\nimgH=4\nimgLevel=3\niterate=2\ndatacostFile=" + longPath +
                                   ".txt\noutTxt=" + longPath + ".out\noutImg=labels.png\n");
  ToolRun run = folder.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, completeRunOutput(longPath + ".txt", 2, longPath + ".out", "labels.png"));
  EXPECT_NE(run.err.find(longPath + ".txt"), std::string::npos);
  EXPECT_NE(run.err.find(longPath + ".out"), std::string::npos);
  EXPECT_TRUE(folder.exists("labels.png"));
}

// A row names two output paths and says which of them can be written; for one that cannot,
// standard error must contain the path.
struct BadOutput {
  const char* name;
  const char* outTxt;
  const char* outImg;
  bool textWritten;
  bool imageWritten;
};

void PrintTo(const BadOutput& c, std::ostream* os) { *os << c.name; }

class BadOutputs : public ::testing::TestWithParam<BadOutput> {};

TEST_P(BadOutputs, AreNamedAndTheRunGoesOn) {
  const BadOutput& c = GetParam();
  WorkFolder folder;
  folder.write("Quillmar.ini", "[bp]\nimgW=6\nimgH=4\nimgLevel=3\niterate=2\nc_cost=1\nd_cost=4\n"
                               "datacostFile=cost.txt\noutTxt=" + std::string(c.outTxt) +
                                   "\noutImg=" + c.outImg + "\n");
  folder.write("cost.txt", plainCosts(3));
  ToolRun run = folder.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, completeRunOutput("cost.txt", 2, c.outTxt, c.outImg));
  if (c.textWritten) {
    EXPECT_TRUE(parseLabels(folder.read(c.outTxt), kW, kH, 3));
  } else {
    EXPECT_NE(run.err.find(c.outTxt), std::string::npos) << run.err;
  }
  if (c.imageWritten) {
    EXPECT_FALSE(cv::imread((folder / c.outImg).string()).empty());
  } else {
    EXPECT_NE(run.err.find(c.outImg), std::string::npos) << run.err;
  }
  // Matters for the row with the unknown extension: the failed image must not leave a file under
  // its name.
  EXPECT_FALSE(folder.exists("labels.xyz"));
  expectOutputsCorrectOrAbsent(folder, 3);
}

// The folder nowhere is never created, and in the last row cost.txt is a regular file, so nothing
// can lie beneath it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadOutputs,
    ::testing::Values(BadOutput{"NoSuchFolder", "nowhere/labels.txt", "nowhere/labels.png", false, false},
                      BadOutput{"UnknownImageExtension", "labels.txt", "labels.xyz", true, false},
                      BadOutput{"ParentIsAFile", "cost.txt/labels.txt", "cost.txt/labels.png", false, false}),
    [](const ::testing::TestParamInfo<BadOutput>& info) { return info.param.name; });

TEST(BadOutputs, EmptyPathsWriteNothing) {
  WorkFolder folder;
  folder.write("Quillmar.ini", "[bp]\nimgW=6\nimgH=4\nimgLevel=3\niterate=2\ndatacostFile=cost.txt\n");
  folder.write("cost.txt", plainCosts(3));
  ToolRun run = folder.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, completeRunOutput("cost.txt", 2, "", ""));
  // The two entries are Quillmar.ini and cost.txt, so any output or temporary file would raise the
  // count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path), {}), 2);
}

TEST(BadOutputs, TextOutputNamingTheCostTableIsNotWritten) {
  WorkFolder folder;
  folder.write("Quillmar.ini", "[bp]\nimgW=6\nimgH=4\nimgLevel=3\niterate=2\nc_cost=1\nd_cost=4\n"
                               "datacostFile=cost.txt\noutTxt=cost.txt\noutImg=labels.png\n");
  folder.write("cost.txt", plainCosts(3));
  ToolRun run = folder.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, completeRunOutput("cost.txt", 2, "cost.txt", "labels.png"));
  // The table must come through byte for byte, although the console text above still names it as
  // the output.
  EXPECT_EQ(folder.read("cost.txt"), plainCosts(3));
  EXPECT_EQ(run.err, "cannot write the label text \"cost.txt\": it is the data-cost table the run reads\n");
  EXPECT_TRUE(folder.exists("labels.png"));
}

TEST(BadOutputs, ExistingOutputIsReplacedWhole) {
  WorkFolder folder;
  folder.write("Quillmar.ini", settingsFor(3));
  folder.write("cost.txt", plainCosts(3));
  // The new text is only 80 bytes (24 labels of 3 bytes, 4 line ends of 2), so writing over the
  // old bytes without shortening the file would leave x's that parseLabels refuses.
  folder.write("labels.txt", std::string(100000, 'x'));
  ToolRun run = folder.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(parseLabels(folder.read("labels.txt"), kW, kH, 3));
}

// Linux gives the figure in KiB, hence the factor 1024.
std::uint64_t physicalMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  meminfo >> key >> kib;  // MemTotal comes first
  return kib * 1024;
}

TEST(Memory, ProblemJustBeyondPhysicalMemoryIsRefusedUpFront) {
  // Level 0 alone needs 20 bytes per cell; with the coarse levels about a
  // third more. Aim at 1.2 times the machine.
  const std::uint64_t target = physicalMemory() / 20 * 12 / 10;
  // The target counts cells, and 256 labels per pixel leave target / 256 pixels for a square
  // picture. With 16 GiB that is 1030792150 cells and a side of 2006.
  const std::uint64_t side = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(target) / 256));
  WorkFolder folder;
  // No cost.txt is written, and the expected text goes straight from the banner to the refusal.
  folder.write("Quillmar.ini", "[bp]\nimgW=" + std::to_string(side) + "\nimgH=" + std::to_string(side) +
                                   "\nimgLevel=256\niterate=1\ndatacostFile=cost.txt\noutTxt=labels.txt\n");
  ToolRun run = folder.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kBanner + "Not Enough Memory!\n");
}

TEST(Memory, AllocationRefusedByTheSystemSaysNotEnoughMemory) {
  if (kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
  // Under a 1 GiB address-space limit, a 2 GiB problem cannot be had even
  // though the machine has the memory.
  WorkFolder folder;
  folder.write("Quillmar.ini",
               "[bp]\nimgW=2000\nimgH=1000\nimgLevel=64\niterate=1\ndatacostFile=cost.txt\nthreads=1\n");
  // The shell's limit is in KiB, so 1048576 is 1 GiB. It outlives exec, which puts the tool in the
  // shell's place, so the status checked is the tool's own.
  ToolRun run = folder.run("/bin/sh", "-c 'ulimit -v 1048576; exec \"" + std::string(QUILLMAR_BINARY) + "\"'");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kBanner + "Not Enough Memory!\n");
}

}  // namespace
}  // namespace quillmar::testing

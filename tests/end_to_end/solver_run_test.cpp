// Whole runs of the built tool on small problems whose labels follow from
// the energy by hand, and a coarse level that does not fit in memory.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/run_tool.h"

namespace quillmar::testing {
namespace {

// A 6 x 4 image, two labels, |a - b| between neighbours: the left half
// prefers label 0 by 2, the right half label 1 by 2, except one noisy pixel
// in each half, (1, 1) and (4, 2), which prefers the other label by 2. Once
// the messages settle, every neighbour inside a half pushes towards its
// half's label by 1 (the most a message can differ with c_cost 1), so four
// such neighbours outweigh a data cost difference of 2 and both noisy pixels
// flip.
constexpr int kW = 6, kH = 4;

bool isNoisy(int x, int y) { return (x == 1 && y == 1) || (x == 4 && y == 2); }

std::string twoRegionCosts() {
  std::string table;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) table += ((x < kW / 2) != isNoisy(x, y)) ? "0 2\n" : "2 0\n";
  return table;
}

std::string boundaryTable(float (*strength)(int x, int y)) {
  std::string table;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) table += std::to_string(strength(x, y)) + "\n";
  return table;
}

// One label row per text line: "%d  " per label, "\r\n" per row.
std::string labelText(const char* const rows[kH]) {
  std::string text;
  for (int y = 0; y < kH; ++y) {
    for (const char* c = rows[y]; *c; ++c) text += std::string(1, *c) + "  ";
    text += "\r\n";
  }
  return text;
}

std::string settings(const std::string& extra) {
  return "[bp]\nimgW=6\nimgH=4\nimgLevel=2\niterate=10\nc_cost=1\nd_cost=10\n"
         "datacostFile=cost.txt\noutTxt=labels.txt\noutImg=labels.png\n" +
         extra;
}

struct RunCase {
  const char* name;
  const char* extraSettings;
  float (*bound)(int x, int y);  // null: no boundary table
  const char* rows[kH];
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class TwoRegionRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(TwoRegionRun, PrintsTheRunAndWritesTheLabelsWorkedOutByHand) {
  const RunCase& c = GetParam();
  WorkFolder folder;
  folder.write("Quillmar.ini", settings(c.extraSettings));
  folder.write("cost.txt", twoRegionCosts());
  if (c.bound) folder.write("bound.txt", boundaryTable(c.bound));
  ToolRun run = folder.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, completeRunOutput("cost.txt", 10, "labels.txt", "labels.png"));
  EXPECT_EQ(folder.read("labels.txt"), labelText(c.rows));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TwoRegionRun,
    ::testing::Values(
        // Smoothing flips both noisy pixels.
        RunCase{"SmoothingFlipsNoisyPixels", "", nullptr, {"000111", "000111", "000111", "000111"}},
        RunCase{"OneThreadGivesTheSameLabels", "threads=1\n", nullptr, {"000111", "000111", "000111", "000111"}},
        // Every pixel silenced: the labels are the data costs' own choice.
        RunCase{"FullBoundaryEverywhereKeepsTheNoise",
                "boundFile=bound.txt\n",
                [](int, int) { return 1.0f; },
                {"000111", "010111", "000101", "000111"}},
        // Only the four neighbours of (1, 1) are silenced: that pixel hears
        // nothing and keeps its noise, while (4, 2) still flips. The silenced
        // pixels themselves still hear their other neighbours and keep 0.
        RunCase{"SilencedNeighboursKeepOneNoisyPixel",
                "boundFile=bound.txt\n",
                [](int x, int y) {
                  return (x == 1 && (y == 0 || y == 2)) || (y == 1 && (x == 0 || x == 2)) ? 1.0f : 0.0f;
                },
                {"000111", "010111", "000111", "000111"}},
        // Zero boundary strengths change nothing.
        RunCase{"ZeroBoundaryChangesNothing",
                "boundFile=bound.txt\n",
                [](int, int) { return 0.0f; },
                {"000111", "000111", "000111", "000111"}}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// Runs the tool under an address-space limit in KiB.
ToolRun runLimited(const WorkFolder& folder, long limitKiB) {
  return folder.run("/bin/sh", "-c 'ulimit -v " + std::to_string(limitKiB) + " && exec \"" +
                                   std::string(QUILLMAR_BINARY) + "\"'");
}

// The least address space, to 256 KiB, that the tool needs to get as far as
// its check of the data-cost path: everything it holds before the solver.
long startupKiB() {
  WorkFolder folder;
  folder.write("Quillmar.ini", "[bp]\nimgW=1\nimgH=1\nimgLevel=1\niterate=1\nthreads=1\ndatacostFile=ab\n");
  const std::string reached = kBanner + "Data cost not found!\n";
  long fails = 0, works = 8L << 20;
  if (runLimited(folder, works).out != reached) return -1;
  while (works - fails > 256) {
    long middle = (fails + works) / 2;
    (runLimited(folder, middle).out == reached ? works : fails) = middle;
  }
  return works;
}

TEST(SolverRun, CoarseLevelsBeyondTheAddressSpaceLimitAreRefusedUpFront) {
  if (kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
  // 1 x 65536 pixels, 64 labels: each level-0 buffer takes 16 MiB, each
  // level-1 buffer 8 MiB. The limit leaves room for level 0 and two and a
  // half level-1 buffers: the memory check counts the coarse levels and the
  // address-space limit, so the run stops before it reads anything. No
  // image is named, so the image library is never loaded.
  const long base = startupKiB();
  ASSERT_GT(base, 0);
  const long level0KiB = 5 * 16 * 1024 + 64, level1BufferKiB = 8 * 1024;
  WorkFolder folder;
  folder.write("Quillmar.ini",
               "[bp]\nimgW=1\nimgH=65536\nimgLevel=64\niterate=1\nthreads=1\nc_cost=1\nd_cost=2\n"
               "datacostFile=cost.txt\noutTxt=labels.txt\n");

  ToolRun run = runLimited(folder, base + level0KiB + level1BufferKiB * 5 / 2);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kBanner + "Not Enough Memory!\n");
  EXPECT_FALSE(folder.exists("labels.txt"));

  // With room for all coarse levels the same run completes.
  ToolRun roomy = runLimited(folder, base + level0KiB + 256 * 1024);
  EXPECT_EQ(roomy.status, 0);
  EXPECT_EQ(roomy.out, completeRunOutput("cost.txt", 1, "labels.txt", ""));
}

}  // namespace
}  // namespace quillmar::testing

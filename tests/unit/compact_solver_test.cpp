// The compact solver against an integer reference of the same schedule
// written plainly (levels of summed costs, strongest child's boundary,
// checkerboard sweeps, hand-down, decision), on every instruction set and
// thread count; and against the float solver where float arithmetic is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <random>
#include <vector>

#include "parallel/worker_pool.h"
#include "platform/instruction_sets.h"
#include "solver/belief_solver.h"
#include "solver/compact_solver.h"
#include "solver/schedule.h"
#include "tests/reference/compact_reference.h"

namespace quillmar {
namespace {

using Problem = CompactProblem;

// Every comparison with the reference runs both kinds of smoothness cost.
constexpr SmoothnessKind kKinds[] = {SmoothnessKind::truncatedLinear, SmoothnessKind::truncatedQuadratic};

const char* kindName(SmoothnessKind kind) { return kind == SmoothnessKind::truncatedLinear ? "linear" : "quadratic"; }

Problem makeProblem(int width, int height, int labels, int slope, int jump, int sweeps, bool bounds,
                    unsigned seed) {
  std::mt19937 random(seed);
  Problem p{width, height, labels, slope, jump, sweeps, bounds, {}, {}};
  p.costs.resize(static_cast<std::size_t>(width) * height * labels);
  // Costs from a few levels so that ties between labels happen.
  std::uniform_int_distribution<int> level(0, 6);
  for (int& c : p.costs) c = std::min(level(random) * 40, kCompactMaxCost);
  if (bounds) {
    // NaN: a parent takes the largest of its children that are numbers.
    const float choices[] = {0.0f, std::numeric_limits<float>::quiet_NaN(), 0.25f, 0.5f, 0.9f, 1.0f, -0.5f, 0.33f};
    p.strength.resize(static_cast<std::size_t>(width) * height);
    // Half from a few telling values, half anywhere, so that every weight
    // from 0 to 256 turns up.
    std::uniform_real_distribution<float> anywhere(-0.2f, 1.1f);
    for (float& s : p.strength) s = random() % 2 ? choices[random() % 8] : anywhere(random);
  }
  return p;
}

// The solve with every kernel family held at or below `limit`; by default
// the widest there is, so the machine's own widest kernels run.
CompactResult compactSolve(CompactWorkspace& ws, const Problem& p, InstructionSet limit = InstructionSet::avx512) {
  const ScopedInstructionSetLimit scoped(limit);
  std::uint8_t* volume = prepareCompact(ws, p.width, p.height, p.labels, p.bounds);
  // What lies in the padding must not matter: fill it, and every buffer
  // of the workspace, with noise first.
  const std::size_t lines = static_cast<std::size_t>(p.height) * p.labels * 2 * compactHalf(p.width);
  for (std::size_t i = 0; i < lines; ++i) volume[i] = static_cast<std::uint8_t>(37 * i + 11);
  for (auto& kind : ws.messages)
    for (std::size_t i = 0; i < kind.size; ++i) kind.data[i] = static_cast<std::uint8_t>(91 * i + 5);
  for (std::size_t i = 0; i < ws.cost16.size; ++i) ws.cost16.data[i] = static_cast<std::int16_t>(53 * i + 7);
  for (std::size_t i = 0; i < ws.weights.size; ++i) ws.weights.data[i] = static_cast<std::uint16_t>(29 * i + 3);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      for (int k = 0; k < p.labels; ++k)
        volume[compactIndex(ws, x, y, k)] = static_cast<std::uint8_t>(p.costs[(y * p.width + x) * p.labels + k]);
  return solveCompact(ws, CompactSmoothness{p.sweeps, p.slope, p.jump, p.fullGridSweeps, p.kind},
                      p.bounds ? p.strength.data() : nullptr, true);
}

struct Case {
  const char* name;
  int width, height, labels, slope, jump, sweeps;
  bool bounds;
};

// Sizes with odd halvings and a single pixel, rows of one vector and of
// several groups; one label to 200; slopes of 0 and at the jump, a jump of
// 0 and of 255.
const Case kCases[] = {
    {"single_pixel", 1, 1, 5, 3, 30, 3, false},   {"one_label", 6, 4, 1, 2, 10, 2, true},
    {"five_by_three", 5, 3, 3, 40, 90, 4, true},  {"sixteen_labels", 17, 9, 16, 15, 240, 5, false},
    {"twenty_labels", 19, 12, 20, 15, 240, 4, true}, {"padded_37", 13, 11, 37, 7, 100, 3, true},
    {"flat_slope", 12, 10, 24, 0, 50, 3, false},  {"slope_is_jump", 9, 14, 33, 60, 60, 3, true},
    {"no_jump", 8, 8, 16, 0, 0, 2, true},         {"full_byte_jump", 21, 7, 64, 255, 255, 3, true},
    {"wide_labels", 10, 6, 200, 5, 255, 2, true},
    // Rows long enough for the kernels' groups of vectors and a remainder.
    {"long_rows", 301, 6, 20, 15, 240, 3, true},  {"long_even_rows", 530, 5, 9, 4, 60, 2, false},
    // Enough rows and labels that the coarse sums and the hand-down split
    // the rows between threads, and the sweeps running on different
    // threads follow each other over many rows.
    // No sweeps: the labels come from the costs alone.
    {"no_sweeps", 11, 7, 8, 5, 50, 0, true},
    {"split_rows", 157, 61, 48, 9, 150, 4, true},  {"split_even_rows", 96, 80, 64, 6, 255, 3, false},
    // The quadratic kind's widest truncation radius: slope 1 * 15^2 < 255.
    {"widest_radius", 70, 9, 40, 1, 255, 3, true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CompactAgainstReference : public ::testing::TestWithParam<Case> {};

TEST_P(CompactAgainstReference, SameLabelsAndBeliefsOnEveryPathAndThreadCount) {
  const Case& c = GetParam();
  CompactWorkspace ws;  // reused across kinds, paths and thread counts
  for (SmoothnessKind kind : kKinds) {
    Problem p = makeProblem(c.width, c.height, c.labels, c.slope, c.jump, c.sweeps, c.bounds, 7u + c.width);
    p.kind = kind;
    const Reference expected = referenceSolve(p);
    for (InstructionSet set : machineInstructionSets()) {
      for (int threads : {1, 3, 8}) {
        ScopedWorkerCount scoped(threads);
        const CompactResult got = compactSolve(ws, p, set);
        EXPECT_EQ(got.labels, expected.labels)
            << kindName(kind) << ", " << instructionSetName(set) << ", " << threads << " threads";
        EXPECT_EQ(got.around, expected.around)
            << kindName(kind) << ", " << instructionSetName(set) << ", " << threads << " threads";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CompactAgainstReference, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A level's bands each hand their own rows down from the coarser level as
// their first sweep comes to them, the rows about each inner edge before:
// thread counts and heights that put those edges on odd rows and even ones
// (on the full grid, and on the first coarse level of the first three),
// bands at the least height the sweeps allow (8 rows for 3 sweeps), two
// bands only, coarse levels of one band, and a full grid of no sweeps or
// fewer than the coarse levels. Each at one thread too.
TEST(CompactSolver, BandsHandTheirRowsDownAtOddAndEvenEdges) {
  struct Banded {
    const char* name;
    int width, height, labels, sweeps, fullGridSweeps, threads;
    bool bounds;
  };
  const Banded cases[] = {
      // Edges at rows 10, 21, 32, 42, 53, 64; the first coarse level's at 19.
      {"seven_bands", 110, 75, 60, 3, -1, 7, true},
      {"seven_bands_unswept_grid", 110, 75, 60, 3, 0, 7, false},
      // Bands of 8 and 9 rows, edges at 8, 17, 25, ..., 60; coarse at 17.
      {"least_bands", 110, 69, 60, 3, -1, 8, true},
      {"two_bands_odd_edge", 130, 35, 52, 3, -1, 2, true},
      {"two_bands_even_edge", 130, 33, 52, 3, 2, 2, false},
      // Edges at 16, 33, 50, 67, 84; coarse at 17 and 34.
      {"five_sweeps", 120, 101, 56, 5, -1, 6, true},
  };
  for (const Banded& c : cases) {
    Problem p = makeProblem(c.width, c.height, c.labels, 12, 150, c.sweeps, c.bounds, 500u + c.height);
    p.fullGridSweeps = c.fullGridSweeps;
    const Reference expected = referenceSolve(p);
    CompactWorkspace ws;
    for (InstructionSet set : machineInstructionSets()) {
      for (int threads : {1, c.threads}) {
        ScopedWorkerCount scoped(threads);
        const CompactResult got = compactSolve(ws, p, set);
        EXPECT_EQ(got.labels, expected.labels) << c.name << ", " << instructionSetName(set) << ", " << threads;
        EXPECT_EQ(got.around, expected.around) << c.name << ", " << instructionSetName(set) << ", " << threads;
      }
    }
  }
}

// The fixed-point weight of a boundary strength s: (1 - s) * 256 rounded
// half up, within 0..256, and 0 for what is not a number; at a few telling
// strengths, and against that definition written plainly over a fine sweep
// of strengths from below 0 to above 1.
TEST(CompactSolver, WeightsOfStrengths) {
  const struct {
    float strength;
    int weight;
  } telling[] = {{0.0f, 256}, {1.0f, 0}, {0.5f, 128}, {0.25f, 192}, {-0.5f, 256}, {1.5f, 0},
                 {1.0f / 512, 256}, {3.0f / 512, 255}, {1.0f - 1.0f / 512, 1}, {1.0f - 1.0f / 1024, 0},
                 {std::numeric_limits<float>::quiet_NaN(), 0}, {-std::numeric_limits<float>::infinity(), 256},
                 {std::numeric_limits<float>::infinity(), 0}};
  for (const auto& t : telling) EXPECT_EQ(compactWeight(t.strength), t.weight) << t.strength;
  for (int i = -3000; i <= 14000; ++i) {
    const float s = static_cast<float>(i) / 10000.0f;
    const float w = (1.0f - s) * 256.0f;
    const int plain = !(w > 0.0f) ? 0 : w >= 256.0f ? 256 : static_cast<int>(w + 0.5f);
    ASSERT_EQ(compactWeight(s), plain) << s;
  }
}

// Rows wide enough for the vector paths' pairs of vectors (more than one
// vector's worth of senders), on the full grid and the first coarse level:
// costs only at the extremes (0 and kCompactMaxCost), so that the sums
// spread far beyond a byte above their minimum and the byte lanes of the
// backward pass saturate; slopes from 1 to the jump, jumps of 255 (where
// packing alone truncates) and below; boundaries that leave long runs of
// senders at full weight, which skip the weighing, beside runs that do not.
// Counts of senders just above a multiple of a pair leave a last vector
// alone; the last case has no boundary from column 130 on, so that even
// AVX-512's pairs (128 columns) skip the weighing, and every label there
// may be.
TEST(CompactSolver, PairsOfVectorsWithSaturatingSums) {
  struct Wide {
    int width, height, labels, slope, jump, sweeps;
    bool bounds;
    int quietFrom = 1 << 30;  // no boundary from this column on
  };
  const Wide cases[] = {{150, 7, 24, 1, 255, 3, true},   {133, 6, 40, 255, 255, 2, true},
                        {97, 9, 17, 30, 200, 3, true},   {200, 5, 12, 7, 255, 2, false},
                        {260, 4, 64, 2, 90, 2, true},    {263, 4, 256, 2, 255, 2, true, 130}};
  for (SmoothnessKind kind : kKinds)
    for (const Wide& c : cases) {
      Problem p = makeProblem(c.width, c.height, c.labels, c.slope, c.jump, c.sweeps, c.bounds, 300u + c.width);
      p.kind = kind;
      std::mt19937 random(c.width);
      for (int& cost : p.costs) cost = random() % 3 == 0 ? 0 : kCompactMaxCost;
      if (c.bounds) {
        // Mostly no boundary (weight 256); a few columns of strong ones.
        for (int y = 0; y < c.height; ++y)
          for (int x = 0; x < c.width; ++x)
            p.strength[static_cast<std::size_t>(y) * c.width + x] = x >= c.quietFrom ? 0.0f
                                                                    : x % 71 == 5    ? 0.75f
                                                                                     : (x % 97 == 3 ? 1.0f : 0.0f);
      }
      const Reference expected = referenceSolve(p);
      CompactWorkspace ws;
      for (InstructionSet set : machineInstructionSets()) {
        for (int threads : {1, 8}) {
          ScopedWorkerCount scoped(threads);
          const CompactResult got = compactSolve(ws, p, set);
          EXPECT_EQ(got.labels, expected.labels)
              << kindName(kind) << ", " << c.width << " wide, " << instructionSetName(set) << ", " << threads;
          EXPECT_EQ(got.around, expected.around)
              << kindName(kind) << ", " << c.width << " wide, " << instructionSetName(set) << ", " << threads;
        }
      }
    }
}

// Solving leaves the full grid's costs as they were, padding included: the
// stereo path makes the next view's costs from them.
TEST(CompactSolver, LeavesTheFullGridsCostsAlone) {
  const Problem p = makeProblem(45, 23, 24, 10, 200, 4, true, 91u);
  CompactWorkspace ws;
  for (InstructionSet set : machineInstructionSets()) {
    compactSolve(ws, p, set);  // once, so that the buffers hold a solve's leftovers
    const std::size_t bytes = ws.levelLine[0] * static_cast<std::size_t>(p.labels);
    std::uint8_t* volume = prepareCompact(ws, p.width, p.height, p.labels, p.bounds);
    for (std::size_t i = 0; i < bytes; ++i) volume[i] = static_cast<std::uint8_t>((i * 29 + 3) % 241);
    const std::vector<std::uint8_t> before(volume, volume + bytes);
    const ScopedInstructionSetLimit limit(set);
    solveCompact(ws, CompactSmoothness{p.sweeps, p.slope, p.jump}, p.strength.data(), true);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), ws.cost8.data.get())) << instructionSetName(set);
  }
}

// The full grid may run fewer or more sweeps than the coarse levels, none
// at all included (its messages are then the ones handed down).
TEST(CompactSolver, FullGridSweepsApartFromTheCoarseLevels) {
  for (const int fullGrid : {0, 1, 2, 7}) {
    Problem p = makeProblem(27, 13, 20, 15, 240, 4, true, 40u + fullGrid);
    p.fullGridSweeps = fullGrid;
    const Reference expected = referenceSolve(p);
    CompactWorkspace ws;
    for (InstructionSet set : machineInstructionSets()) {
      const CompactResult got = compactSolve(ws, p, set);
      EXPECT_EQ(got.labels, expected.labels) << instructionSetName(set) << ", " << fullGrid << " full-grid sweeps";
      EXPECT_EQ(got.around, expected.around) << instructionSetName(set) << ", " << fullGrid << " full-grid sweeps";
    }
  }
  // And the schedule matters: without full-grid sweeps the labels differ.
  Problem none = makeProblem(27, 13, 20, 15, 240, 4, true, 40u);
  Problem four = none;
  none.fullGridSweeps = 0;
  EXPECT_NE(referenceSolve(none).labels, referenceSolve(four).labels);
}

// The plain message itself is the min-convolution with the truncated linear
// cost, by brute force over label pairs.
TEST(CompactReference, MessageIsTheBruteForceMinConvolution) {
  std::mt19937 random(3);
  for (int trial = 0; trial < 200; ++trial) {
    const int L = 1 + static_cast<int>(random() % 40), slope = static_cast<int>(random() % 30);
    const int jump = slope + static_cast<int>(random() % 200);
    std::vector<int> s1(L), zero(L, 0), got(L);
    for (int& v : s1) v = static_cast<int>(random() % 300);
    referenceMessage(got.data(), s1.data(), zero.data(), zero.data(), zero.data(), L, slope, jump, 256,
                     SmoothnessKind::truncatedLinear);
    const int m = *std::min_element(s1.begin(), s1.end());
    for (int a = 0; a < L; ++a) {
      int best = INT32_MAX;
      for (int b = 0; b < L; ++b) best = std::min(best, s1[b] + std::min(slope * std::abs(a - b), jump));
      ASSERT_EQ(got[a], best - m) << "trial " << trial << ", label " << a;
    }
  }
}

// Without boundaries, with 16 labels and small whole costs the float
// solver's arithmetic is exact (sums of sixteenths), and its labels are the
// compact solver's: the mean and the minimum only shift a message.
TEST(CompactSolver, LabelsOfTheFloatSolverWhereItsArithmeticIsExact) {
  for (SmoothnessKind kind : kKinds) {
    for (int labels : {2, 4, 16}) {
      // The quadratic kind's slope keeps several labels within the truncation.
      Problem p =
          makeProblem(23, 17, labels, kind == SmoothnessKind::truncatedLinear ? 12 : 3, 120, 5, false, 11u + labels);
      p.kind = kind;
      BeliefSolver solver(p.width, p.height, p.labels, false);
      ASSERT_FALSE(solver.allocFailed());
      float* level0 = solver.buffer(dataCost, 0);
      for (std::size_t i = 0; i < p.costs.size(); ++i) level0[i] = static_cast<float>(p.costs[i]);
      solve(solver, Smoothness{kind, static_cast<float>(p.slope), static_cast<float>(p.jump)}, p.sweeps, nullptr,
            nullptr);
      const std::vector<std::uint8_t> floatLabels(solver.labels(), solver.labels() + solver.pixelCount);
      CompactWorkspace ws;
      EXPECT_EQ(compactSolve(ws, p).labels, floatLabels)
          << kindName(kind) << ", " << labels << " labels";
    }
  }
}

// A workspace serves a smaller problem after a larger one, and a larger one
// after that, with the results of a fresh one.
TEST(CompactSolver, WorkspaceReusedAcrossSizes) {
  const Problem large = makeProblem(31, 20, 40, 10, 200, 3, true, 5);
  const Problem small = makeProblem(7, 5, 16, 10, 200, 3, false, 6);
  CompactWorkspace fresh, reused;
  const CompactResult largeFresh = compactSolve(fresh, large);
  EXPECT_EQ(compactSolve(reused, large).labels, largeFresh.labels);
  CompactWorkspace freshSmall;
  EXPECT_EQ(compactSolve(reused, small).labels,
            compactSolve(freshSmall, small).labels);
  EXPECT_EQ(compactSolve(reused, large).labels, largeFresh.labels);
}

TEST(CompactSolver, RefusesBeforeAllocatingWhatCannotFit) {
  CompactWorkspace ws;
  EXPECT_THROW(prepareCompact(ws, 200000, 200000, 256, true), std::bad_alloc);
  EXPECT_THROW(prepareCompact(ws, 2000000000, 2000000000, 256, true), std::bad_alloc);
  EXPECT_EQ(ws.cost8.size, 0u);
  EXPECT_EQ(ws.messages[0].size, 0u);
  EXPECT_FALSE(compactWorkspaceBytes(0, 5, 16, false));
  EXPECT_FALSE(compactWorkspaceBytes(5, 5, 257, false));
}

// The memory formula: per level, its lines (rows times two padded halves)
// of every label, four message bytes and the cost (one byte on the full
// grid, two on coarse ones), and with boundaries two bytes of weight per
// line element and four of strength per coarse pixel.
TEST(CompactSolver, WorkspaceBytesFollowTheLevels) {
  // 4 x 2 pixels: levels 4x2, 2x1, 1x1, 1x1, each half of 2 or 1 pixels
  // padded to 48 elements.
  EXPECT_EQ(compactHalf(4), 48);
  EXPECT_EQ(compactHalf(64), 48);
  EXPECT_EQ(compactHalf(65), 80);
  const std::uint64_t lines0 = 2 * 96, coarseLines = 3 * 96;
  EXPECT_EQ(*compactWorkspaceBytes(4, 2, 20, false), (lines0 + coarseLines) * 4 * 20 + lines0 * 20 + coarseLines * 2 * 20);
  EXPECT_EQ(*compactWorkspaceBytes(4, 2, 20, true), (lines0 + coarseLines) * 4 * 20 + lines0 * 20 +
                                                        coarseLines * 2 * 20 + (lines0 + coarseLines) * 2 + (2 + 1 + 1) * 4);
}

}  // namespace
}  // namespace quillmar

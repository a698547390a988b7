// The solver record's life cycle and the final label decision.
#include "solver/belief_solver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "solver/label_decision.h"

namespace quillmar {
namespace {

constexpr MessageKind kAllKinds[] = {fromAbove, fromBelow, fromLeft, fromRight, dataCost};

TEST(BeliefSolverRecord, StartsClearedWithEveryLabelAtTheTop) {
  BeliefSolver solver(5, 3, 16);
  ASSERT_EQ(solver.allocFailed(), 0);
  EXPECT_EQ(solver.pixelCount, 15);
  EXPECT_EQ(solver.cellCount, 240);
  for (MessageKind kind : kAllKinds) {
    ASSERT_NE(solver.buffer(kind, 0), nullptr);
    for (int i = 0; i < 240; ++i) ASSERT_EQ(solver.buffer(kind, 0)[i], 0.0f) << kind << " " << i;
    for (int level = 1; level < kGridLevels; ++level) EXPECT_EQ(solver.buffer(kind, level), nullptr);
  }
  for (int i = 0; i < 15; ++i) EXPECT_EQ(solver.labels()[i], 15);
}

// The first reset finds fresh memory, which is zero already; a later one
// must clear what the run wrote.
TEST(BeliefSolverRecord, ResetAfterUseClearsAgain) {
  BeliefSolver solver(7, 5, 3);
  ASSERT_EQ(solver.allocFailed(), 0);
  for (MessageKind kind : kAllKinds)
    for (int i = 0; i < 105; ++i) solver.buffer(kind, 0)[i] = static_cast<float>(i) - 50.0f;
  for (int i = 0; i < 35; ++i) solver.labels()[i] = 0;
  solver.reset();
  for (MessageKind kind : kAllKinds)
    for (int i = 0; i < 105; ++i) ASSERT_EQ(solver.buffer(kind, 0)[i], 0.0f) << kind << " " << i;
  for (int i = 0; i < 35; ++i) EXPECT_EQ(solver.labels()[i], 2);
}

// Values written between a caller's own allocate and reset are cleared too.
TEST(BeliefSolverRecord, ResetAfterAllocateClearsWhatWasWrittenBetween) {
  BeliefSolver solver(300, 300, 4);
  solver.release();
  solver.allocate();
  ASSERT_EQ(solver.allocFailed(), 0);
  for (MessageKind kind : kAllKinds) std::fill_n(solver.buffer(kind, 0), solver.cellCount, 7.0f);
  solver.reset();
  for (MessageKind kind : kAllKinds)
    for (std::int64_t i = 0; i < solver.cellCount; ++i) ASSERT_EQ(solver.buffer(kind, 0)[i], 0.0f) << kind << " " << i;
}

TEST(BeliefSolverRecord, ReleaseClearsEveryPointerAndMayBeRepeated) {
  BeliefSolver solver(4, 4, 3);
  solver.release();
  solver.release();
  EXPECT_EQ(solver.labels(), nullptr);
  for (MessageKind kind : kAllKinds) EXPECT_EQ(solver.buffer(kind, 0), nullptr);
}

TEST(BeliefSolverRecord, RefusedAllocationLeavesNothingToFree) {
  BeliefSolver solver(2000000000, 2000000000, 256);
  EXPECT_EQ(solver.allocFailed(), 1);
  EXPECT_EQ(solver.labels(), nullptr);
  for (MessageKind kind : kAllKinds) EXPECT_EQ(solver.buffer(kind, 0), nullptr);
  solver.release();
}

// The beliefs of a single pixel, given through its data cost alone.
struct DecisionCase {
  const char* name;
  std::vector<float> beliefs;
  int label;
};

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class LabelDecision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(LabelDecision, PicksTheSmallestBeliefAndTheHighestLabelOnATie) {
  const DecisionCase& c = GetParam();
  const int L = static_cast<int>(c.beliefs.size());
  BeliefSolver solver(1, 1, L);
  for (int k = 0; k < L; ++k) solver.buffer(dataCost, 0)[k] = c.beliefs[k];
  decideLabels(solver);
  EXPECT_EQ(solver.labels()[0], c.label);
}

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

std::vector<float> lowestAt(int L, int at) {
  std::vector<float> beliefs(L, 3.0f);
  beliefs[at] = -1.0f;
  return beliefs;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LabelDecision,
    ::testing::Values(DecisionCase{"LowerFirst", {-1.0f, 1.0f}, 0}, DecisionCase{"LowerSecond", {1.0f, -1.0f}, 1},
                      DecisionCase{"TieOfTwo", {0.0f, 0.0f}, 1},
                      DecisionCase{"TieInTheMiddle", {5.0f, 2.0f, 2.0f, 7.0f}, 2},
                      DecisionCase{"AllZero", std::vector<float>(16, 0.0f), 15},
                      DecisionCase{"SingleLabel", {42.0f}, 0},
                      DecisionCase{"AllNan", {kNan, kNan, kNan}, 0},
                      DecisionCase{"AllHuge", {kHugeCost, kHugeCost}, 0},
                      DecisionCase{"AllInfinite", {kInf, kInf, kInf}, 0},
                      DecisionCase{"NanNeverWins", {kNan, 3.0f, kNan}, 1},
                      DecisionCase{"JustBelowHuge", {kHugeCost, 9e31f}, 1},
                      DecisionCase{"NegativeInfinityWins", {0.0f, -kInf, 0.0f}, 1},
                      DecisionCase{"TopLabelOf256", lowestAt(256, 255), 255},
                      DecisionCase{"Label200Of256", lowestAt(256, 200), 200}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) { return info.param.name; });

// The rule written as the scan it is: from the top, strict less-than from
// kHugeCost.
int scannedLabel(const std::vector<float>& beliefs) {
  int best = 0;
  float bestValue = kHugeCost;
  for (int k = static_cast<int>(beliefs.size()) - 1; k >= 0; --k) {
    if (beliefs[k] < bestValue) {
      bestValue = beliefs[k];
      best = k;
    }
  }
  return best;
}

TEST(LabelDecision, AgreesWithTheScanOnManyPixelsOfEveryLabelCount) {
  // Few distinct values, so that ties are common, with NaN, both zeros,
  // infinities and kHugeCost among them; every label count up to 70 and
  // the largest ones, so that every split into blocks and tail is met.
  const float values[] = {3.0f, -2.0f, 0.0f, -0.0f, kNan, kInf, -kInf, kHugeCost, 1e31f, 7.5f};
  std::mt19937 random(7);
  std::vector<int> counts;
  for (int L = 1; L <= 70; ++L) counts.push_back(L);
  for (int L : {127, 128, 129, 253, 254, 255, 256}) counts.push_back(L);
  for (int L : counts) {
    const int pixels = 64;
    BeliefSolver solver(pixels, 1, L);
    std::vector<std::vector<float>> beliefs(pixels, std::vector<float>(L));
    for (int p = 0; p < pixels; ++p) {
      // Pixel p draws from the first few values only (p % 4 picks how many), or all.
      const int spread = p % 4 == 0 ? 10 : 2 + p % 4;
      for (int k = 0; k < L; ++k) {
        beliefs[p][k] = values[random() % spread];
        if (p % 7 == 6 && random() % 3 == 0) beliefs[p][k] = values[4 + random() % 4];
        solver.buffer(dataCost, 0)[static_cast<std::int64_t>(p) * L + k] = beliefs[p][k];
      }
    }
    decideLabels(solver);
    for (int p = 0; p < pixels; ++p) ASSERT_EQ(solver.labels()[p], scannedLabel(beliefs[p])) << "L " << L << " pixel " << p;
  }
}

TEST(LabelDecisionSums, AddsDataCostAfterFromAboveThenBelowLeftRight) {
  // At label 0, (((1e8 + -1e8) + 1) + 0) + 0 is 1, while any grouping that
  // adds the 1 before the -1e8 loses it and gives 0; label 1 has 0.5.
  BeliefSolver solver(1, 1, 2);
  solver.buffer(fromAbove, 0)[0] = 1e8f;
  solver.buffer(dataCost, 0)[0] = -1e8f;
  solver.buffer(fromBelow, 0)[0] = 1.0f;
  solver.buffer(dataCost, 0)[1] = 0.5f;
  decideLabels(solver);
  EXPECT_EQ(solver.labels()[0], 1);
}

TEST(LabelDecisionSums, CountsEveryMessageKind) {
  for (MessageKind kind : kAllKinds) {
    BeliefSolver solver(1, 1, 3);
    solver.buffer(kind, 0)[1] = -2.0f;
    decideLabels(solver);
    EXPECT_EQ(solver.labels()[0], 1) << kind;
  }
}

TEST(LabelDecisionSums, WritesEveryPixelRowMajor) {
  // 4 x 3 pixels, L = 5: pixel (x, y) is lowest at label (x + 2y) % 5.
  const int W = 4, H = 3, L = 5;
  BeliefSolver solver(W, H, L);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) solver.buffer(fromRight, 0)[(y * W + x) * L + (x + 2 * y) % L] = -1.0f;
  decideLabels(solver);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) EXPECT_EQ(solver.labels()[y * W + x], (x + 2 * y) % L) << x << "," << y;
}

}  // namespace
}  // namespace quillmar

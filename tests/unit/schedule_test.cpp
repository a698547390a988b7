// The coarse-to-fine schedule: level construction, hand-down, sweeps per
// level, progress lines, and the same bits at any thread count.
#include "solver/schedule.h"
#include "solver/level_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "parallel/worker_pool.h"
#include "solver/fast_sweep.h"
#include "solver/level_arena.h"
#include "solver/message_passing.h"

namespace quillmar {
namespace {

// Compares the coarse-to-fine solver bit for bit with a plain second version of its schedule, and
// pins the progress text it prints. A Problem goes through model, which builds the levels on
// vectors, and through a BeliefSolver; expectSameBits then compares the two Outcomes. The order of
// float additions is part of what is checked, so model has to add in the solver's order. Worker
// count and sweep cache size outlast a solver, so tests that change them set them back to 0.
constexpr MessageKind kMessageKindsOnly[] = {fromAbove, fromBelow, fromLeft, fromRight};

// Collects what is printed and the text as it stood at every flush.
struct FlushRecorder : std::stringbuf {
  std::vector<std::string> flushed;
  // A flush of the stream ends up here. The text is cumulative, so each entry holds all that was
  // printed up to that flush. Returning 0 reports success; -1 would set the stream's badbit.
  int sync() override {
    flushed.push_back(str());
    return 0;
  }
};

// recorder is declared before saved because the initializer of saved already hands its address to
// std::cout. The destructor body runs before the members die, so std::cout has its old buffer back
// while the recorder still exists, also when a test returns early.
struct CapturedCout {
  FlushRecorder recorder;
  std::streambuf* saved;
  CapturedCout() : saved(std::cout.rdbuf(&recorder)) {}
  ~CapturedCout() { std::cout.rdbuf(saved); }
};

std::string solveQuietly(BeliefSolver& solver, float c_cost, int iterations, const float* bound, float d_cost,
                         SweepKernel kernel = SweepKernel::reference,
                         SmoothnessKind kind = SmoothnessKind::truncatedLinear) {
  CapturedCout cout;
  solve(solver, Smoothness{kind, c_cost, d_cost}, iterations, bound, &std::cout, kernel);
  return cout.recorder.str();
}

TEST(LevelSizes, HalveRoundingUp) {
  struct Chain {
    int sizes[kGridLevels];
  };
  for (Chain c : {Chain{{5, 3, 2, 1}}, Chain{{3, 2, 1, 1}}, Chain{{1, 1, 1, 1}}, Chain{{2, 1, 1, 1}},
                  Chain{{16, 8, 4, 2}}, Chain{{17, 9, 5, 3}}}) {
    for (int level = 1; level < kGridLevels; ++level)
      EXPECT_EQ(coarserSize(c.sizes[level - 1]), c.sizes[level]) << c.sizes[0] << " level " << level;
  }
}

// A 4 x 2 image has a 2 x 1 level 1, where a single sweep (t = 0) updates
// pixel (0, 0) only: its fromRight is the message of the right parent, whose
// data cost is the sum of level-0 pixels (2,0), (3,0), (2,1), (3,1). Level 0
// then starts from the handed-down messages, and its first sweep leaves the
// odd pixels (1, 0) and (0, 1) as they were handed down.
struct HandDownCase {
  const char* name;
  std::vector<float> rightParentBounds;  // at (2,0), (3,0), (2,1), (3,1); empty: no boundary map
  float weight;                          // of the right parent's message
};

void PrintTo(const HandDownCase& c, std::ostream* os) { *os << c.name; }

class CoarseLevelOfFourByTwo : public ::testing::TestWithParam<HandDownCase> {};

TEST_P(CoarseLevelOfFourByTwo, SumsChildrenRowByRowAndHandsTheMessageDown) {
  const HandDownCase& c = GetParam();
  const int W = 4, H = 2, L = 2;
  BeliefSolver solver(W, H, L);
  // Label 0 sums to 1 only in row-by-row order: 1e8 + -1e8 first, then + 1.
  const int children[] = {2, 3, 6, 7};
  // Near 1e8 neighbouring floats are 8 apart, so 1e8 + 1 is 1e8 again, and adding down the columns
  // would give 1e8 + 1 - 1e8 = 0 instead of 1. The children are numbered y * 4 + x.
  const float label0[] = {1e8f, -1e8f, 1.0f, 0.0f};
  for (int i = 0; i < 4; ++i) solver.buffer(dataCost, 0)[children[i] * L] = label0[i];
  std::vector<float> bound;
  if (!c.rightParentBounds.empty()) {
    bound.assign(W * H, 0.0f);
    for (int i = 0; i < 4; ++i) bound[children[i]] = c.rightParentBounds[i];
  }
  // With a slope of 10 and a limit of 100 neither label is cheaper to reach from the other, so the
  // sums (1, 0) pass through unchanged, and taking off their mean of 0.5 leaves (0.5, -0.5).
  solveQuietly(solver, 10.0f, 1, bound.empty() ? nullptr : bound.data(), 100.0f);

  // Sums (1, 0) give the message (0.5, -0.5).
  const float expected[] = {0.5f * c.weight, -0.5f * c.weight};
  // Both pixels halve to level-1 pixel (0, 0), so both carry the message it received from the
  // right.
  for (int pixel : {1, 4}) {  // (1, 0) and (0, 1)
    for (int k = 0; k < L; ++k) {
      EXPECT_EQ(solver.buffer(fromRight, 0)[pixel * L + k], expected[k]) << "pixel " << pixel << " k " << k;
      for (MessageKind kind : {fromAbove, fromBelow, fromLeft})
        EXPECT_EQ(solver.buffer(kind, 0)[pixel * L + k], 0.0f) << kind;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoarseLevelOfFourByTwo,
    ::testing::Values(HandDownCase{"NoBoundaryMap", {}, 1.0f},
                      HandDownCase{"LargestChildBoundary", {0.3f, 0.7f, 0.1f, 0.0f}, 1.0f - 0.7f},
                      HandDownCase{"NegativeChildrenKeepZero", {-0.3f, -0.7f, -0.1f, -0.5f}, 1.0f}),
    [](const ::testing::TestParamInfo<HandDownCase>& info) { return info.param.name; });

// Labels 1 and 2 tie at cost 1 and the higher one wins, so the answer is 2. Without a neighbour
// there is nothing to receive, and the messages keep their initial 0.
TEST(Solve, SinglePixelComputesNoMessage) {
  BeliefSolver solver(1, 1, 4);
  const float costs[] = {3.0f, 1.0f, 1.0f, 2.0f};
  std::memcpy(solver.buffer(dataCost, 0), costs, sizeof costs);
  const float bound = 0.5f;
  solveQuietly(solver, 1.0f, 3, &bound, 2.0f);
  EXPECT_EQ(solver.labels()[0], 2);
  for (MessageKind kind : kMessageKindsOnly)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(solver.buffer(kind, 0)[k], 0.0f);
  // Once solve has returned, buffer gives null for the coarse levels, so results can be read from
  // level 0 alone.
  for (int kind = 0; kind < kMessageKinds; ++kind)
    for (int level = 1; level < kGridLevels; ++level) EXPECT_EQ(solver.buffer(static_cast<MessageKind>(kind), level), nullptr);
}

// The same lines and flushes from both kernels, also when the fast one runs
// several sweeps per pass: a cache of 8 rows of level 0 gives passes on
// level 0 (7 sweeps in one pass, 13 in passes of 10 and 3) and single sweeps
// above, where a whole level fits.
TEST(Solve, ProgressLinesWithEveryDotFlushed) {
  const int W = 4, H = 40, L = 2;
  for (int iterations : {3, 1, -2, 7, 13}) {
    std::vector<std::string> expected;
    std::string text = "Initializing message...\n";
    expected.push_back(text);
    text += "Computing 4 grid levels, " + std::to_string(iterations) + " iterations...";
    for (int level = 4; level >= 1; --level) {
      // A flush follows each newline and each dot but not the level name, which shows up with the
      // next of them. One iteration gives 1 + 4 * 2 + 1 = 10 flushes; a count of -2 is printed as
      // it is and makes no dots.
      text += "\n";
      expected.push_back(text);
      text += "Level " + std::to_string(level) + " ";
      for (int t = 0; t < iterations; ++t) {
        text += ".";
        expected.push_back(text);
      }
    }
    text += "\n";
    expected.push_back(text);

    for (SweepKernel kernel : {SweepKernel::reference, SweepKernel::fast}) {
      // A row of level 0 takes 4 pixels x 5 buffers x 2 labels x 4 bytes = 160 bytes, so its 40
      // rows need 6400 and the 2560 set here cannot hold them.
      setSweepCacheBytes(2 * 8 * W * 5 * L * 4);
      BeliefSolver solver(W, H, L);
      CapturedCout cout;
      solve(solver, truncatedLinear(1.0f, 2.0f), iterations, nullptr, &std::cout, kernel);
      setSweepCacheBytes(0);
      EXPECT_EQ(cout.recorder.str(), text);
      EXPECT_EQ(cout.recorder.flushed, expected) << "iterate " << iterations;
    }
  }
}

// The schedule written out parent by parent, level by level, on plain
// vectors, with the reference sweep.
struct Problem {
  int W, H, L;
  std::vector<float> cost;
  std::vector<float> bound;  // empty: none
  float c_cost = 1.0f, d_cost = 6.0f;
  int iterations = 3;
  SmoothnessKind kind = SmoothnessKind::truncatedLinear;
};

constexpr SmoothnessKind kKinds[] = {SmoothnessKind::truncatedLinear, SmoothnessKind::truncatedQuadratic};

std::string kindName(SmoothnessKind kind) { return kind == SmoothnessKind::truncatedLinear ? "linear" : "quadratic"; }

struct Outcome {
  std::vector<float> messages[4];
  std::vector<std::uint8_t> labels;
};

// Builds the levels from fine to coarse, runs them from coarse to fine, then decides the labels on
// level 0. The sweep itself is the solver's reference one, so agreement proves the steps around
// the sweep, not the sweep's own arithmetic.
Outcome model(const Problem& p) {
  struct Grid {
    int w = 0, h = 0;
    std::vector<float> buffers[kMessageKinds];
    std::vector<float> bound;
  };
  Grid grid[kGridLevels];
  grid[0].w = p.W;
  grid[0].h = p.H;
  for (auto& b : grid[0].buffers) b.assign(static_cast<std::size_t>(p.W) * p.H * p.L, 0.0f);
  grid[0].buffers[dataCost] = p.cost;
  grid[0].bound = p.bound;
  for (int l = 1; l < kGridLevels; ++l) {
    Grid& fine = grid[l - 1];
    Grid& g = grid[l];
    g.w = (fine.w + 1) / 2;
    g.h = (fine.h + 1) / 2;
    for (auto& b : g.buffers) b.assign(static_cast<std::size_t>(g.w) * g.h * p.L, 0.0f);
    if (!p.bound.empty()) g.bound.assign(static_cast<std::size_t>(g.w) * g.h, 0.0f);
    // With dy outside dx the children are added row by row; another order can round differently
    // and break the bit comparison.
    for (int py = 0; py < g.h; ++py)
      for (int px = 0; px < g.w; ++px)
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) {
            int x = 2 * px + dx, y = 2 * py + dy;
            // An odd size leaves the last parent with fewer children: 5 columns make 3 parents,
            // and the third has child 4 but no child 5.
            if (x >= fine.w || y >= fine.h) continue;
            int parent = py * g.w + px, child = y * fine.w + x;
            // The parent starts at 0 and takes only larger values, so negative bounds cannot pull
            // it below 0.
            if (!g.bound.empty() && fine.bound[child] > g.bound[parent]) g.bound[parent] = fine.bound[child];
            for (int k = 0; k < p.L; ++k)
              g.buffers[dataCost][parent * p.L + k] += fine.buffers[dataCost][child * p.L + k];
          }
  }
  const Smoothness smoothness{p.kind, p.c_cost, p.d_cost};
  for (int e = kGridLevels - 1; e >= 0; --e) {
    Grid& g = grid[e];
    // The coarsest level has nothing above it and starts from zero messages. On the others each
    // pixel copies the messages of its parent at x / 2, y / 2.
    if (e < kGridLevels - 1) {
      const Grid& up = grid[e + 1];
      for (MessageKind kind : kMessageKindsOnly)
        for (int y = 0; y < g.h; ++y)
          for (int x = 0; x < g.w; ++x)
            for (int k = 0; k < p.L; ++k)
              g.buffers[kind][(y * g.w + x) * p.L + k] = up.buffers[kind][((y / 2) * up.w + x / 2) * p.L + k];
    }
    // t starts at 0 on each level and goes into the sweep because it decides which pixels are
    // updated; a fixed value would leave the others as they were handed down.
    for (int t = 0; t < p.iterations; ++t)
      sweep(viewOver(p.L, smoothness, g.w, g.h, g.buffers[fromAbove].data(), g.buffers[fromBelow].data(),
                     g.buffers[fromLeft].data(), g.buffers[fromRight].data(), g.buffers[dataCost].data(),
                     g.bound.empty() ? nullptr : g.bound.data()),
            t);
  }
  Outcome out;
  for (MessageKind kind : kMessageKindsOnly) out.messages[kind] = grid[0].buffers[kind];
  out.labels.resize(static_cast<std::size_t>(p.W) * p.H);
  for (int i = 0; i < p.W * p.H; ++i) {
    int best = 0;
    float bestValue = kHugeCost;
    // Runs from the highest label down and replaces the best only by a strictly smaller belief, so
    // a tie stays with the higher label: beliefs (3, 1, 1, 2) end on label 2. The brackets in the
    // sum fix the order of rounding.
    for (int k = p.L - 1; k >= 0; --k) {
      const int at = i * p.L + k;
      float belief = (((grid[0].buffers[fromAbove][at] + p.cost[at]) + grid[0].buffers[fromBelow][at]) +
                      grid[0].buffers[fromLeft][at]) +
                     grid[0].buffers[fromRight][at];
      if (belief < bestValue) bestValue = belief, best = k;
    }
    out.labels[i] = static_cast<std::uint8_t>(best);
  }
  return out;
}

// Strengths run from -0.1 to 0.9, so some are negative and the floor of 0 on the coarse levels is
// exercised. Fields left out of the initializer keep their defaults, 3 iterations among them.
Problem randomProblem(int W, int H, int L, bool withBound, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> cost(0.0f, 10.0f), strength(-0.1f, 0.9f);
  Problem p{W, H, L, {}, {}};
  p.cost.resize(static_cast<std::size_t>(W) * H * L);
  for (float& v : p.cost) v = cost(random);
  if (withBound) {
    p.bound.resize(static_cast<std::size_t>(W) * H);
    for (float& v : p.bound) v = strength(random);
  }
  return p;
}

Outcome solveProblem(const Problem& p, SweepKernel kernel) {
  BeliefSolver solver(p.W, p.H, p.L);
  std::memcpy(solver.buffer(dataCost, 0), p.cost.data(), p.cost.size() * sizeof(float));
  solveQuietly(solver, p.c_cost, p.iterations, p.bound.empty() ? nullptr : p.bound.data(), p.d_cost, kernel, p.kind);
  Outcome out;
  for (MessageKind kind : kMessageKindsOnly)
    out.messages[kind].assign(solver.buffer(kind, 0), solver.buffer(kind, 0) + p.cost.size());
  out.labels.assign(solver.labels(), solver.labels() + p.W * p.H);
  return out;
}

// Equal sizes are required before memcmp reads that many bytes. A failed ASSERT leaves this helper
// only, and the calling test goes on.
void expectSameBits(const Outcome& a, const Outcome& b, const std::string& what) {
  for (MessageKind kind : kMessageKindsOnly) {
    ASSERT_EQ(a.messages[kind].size(), b.messages[kind].size());
    EXPECT_EQ(std::memcmp(a.messages[kind].data(), b.messages[kind].data(), a.messages[kind].size() * sizeof(float)),
              0)
        << what << " kind " << kind;
  }
  EXPECT_EQ(a.labels, b.labels) << what;
}

TEST(Solve, MatchesTheScheduleWrittenOutLevelByLevel) {
  struct Shape {
    int W, H, L, iterations;
  };
  for (Shape s : {Shape{1, 1, 3, 2}, Shape{2, 2, 4, 3}, Shape{5, 3, 3, 3}, Shape{1, 9, 5, 4}, Shape{9, 1, 5, 4},
                  Shape{8, 6, 1, 2}, Shape{13, 11, 7, 3}, Shape{6, 4, 16, 1}}) {
    for (auto [withBound, kind] : {std::pair{false, kKinds[0]}, std::pair{true, kKinds[0]}, std::pair{false, kKinds[1]},
                                   std::pair{true, kKinds[1]}}) {
      Problem p = randomProblem(s.W, s.H, s.L, withBound, s.W * 100 + s.H);
      p.iterations = s.iterations;
      p.kind = kind;
      std::string what = kindName(kind) + " " + std::to_string(s.W) + "x" + std::to_string(s.H) + "x" +
                         std::to_string(s.L) + (withBound ? " with boundary" : "");
      expectSameBits(solveProblem(p, SweepKernel::reference), model(p), what);
    }
  }
}

// The coarse levels reuse the solver's memory: a second solve after reset
// must start them from zero as the first did, with or without a boundary map.
TEST(Solve, SolvingAgainAfterResetGivesTheSameBits) {
  for (bool withBound : {false, true}) {
    const Problem p = randomProblem(11, 7, 5, withBound, 9);
    const Outcome expected = model(p);
    BeliefSolver solver(p.W, p.H, p.L, withBound);
    for (int run = 0; run < 2; ++run) {
      solver.reset();
      std::memcpy(solver.buffer(dataCost, 0), p.cost.data(), p.cost.size() * sizeof(float));
      solveQuietly(solver, p.c_cost, p.iterations, withBound ? p.bound.data() : nullptr, p.d_cost, SweepKernel::fast);
      Outcome out;
      for (MessageKind kind : kMessageKindsOnly)
        out.messages[kind].assign(solver.buffer(kind, 0), solver.buffer(kind, 0) + p.cost.size());
      out.labels.assign(solver.labels(), solver.labels() + p.W * p.H);
      expectSameBits(out, expected, "run " + std::to_string(run) + (withBound ? " with boundary" : ""));
    }
  }
}

// Without the label decision: the messages of solve, bit for bit, in an
// arena kept from problem to problem (whose second use finds the first's
// values in it), the labels left as they were; a stop ends it unfinished.
TEST(SolveMessages, LeavesSolvesMessagesAndTheLabelsAsTheyWere) {
  LevelArena workspace;
  for (bool withBound : {false, true}) {
    const Problem p = randomProblem(37, 23, 9, withBound, withBound ? 13 : 14);
    const Outcome expected = model(p);
    for (int run = 0; run < 2; ++run) {
      const std::string what = std::string(withBound ? "with" : "without") + " boundary, run " + std::to_string(run);
      BeliefSolver solver(p.W, p.H, p.L, withBound, workspace, p.cost.data());
      ASSERT_FALSE(solver.allocFailed());
      // With 9 labels the highest is 8, so the byte 0xA5 (165) cannot be a decided label, and a
      // write by the solver would show.
      std::memset(solver.labels(), 0xA5, static_cast<std::size_t>(p.W) * p.H);
      ASSERT_TRUE(solveMessages(solver, Smoothness{p.kind, p.c_cost, p.d_cost}, SweepSchedule{p.iterations, -1},
                                withBound ? p.bound.data() : nullptr))
          << what;
      Outcome out;
      for (MessageKind kind : kMessageKindsOnly)
        out.messages[kind].assign(solver.buffer(kind, 0), solver.buffer(kind, 0) + p.cost.size());
      // expectSameBits compares labels as well, and none are decided here; copying the expected
      // ones leaves the messages as the only real comparison.
      out.labels = expected.labels;
      expectSameBits(out, expected, what);
      EXPECT_EQ(std::vector<std::uint8_t>(solver.labels(), solver.labels() + p.W * p.H),
                std::vector<std::uint8_t>(static_cast<std::size_t>(p.W) * p.H, 0xA5))
          << what;
    }
  }
  const Problem p = randomProblem(12, 9, 4, false, 3);
  BeliefSolver solver(p.W, p.H, p.L, false, workspace, p.cost.data());
  const std::function<bool()> stop = [] { return true; };
  EXPECT_FALSE(solveMessages(solver, Smoothness{p.kind, p.c_cost, p.d_cost}, SweepSchedule{p.iterations, -1}, nullptr,
                             &stop));
  EXPECT_FALSE(solver.allocFailed());
  // The solver lives to the end of the test, past the unmapping, so it has to let go of the
  // workspace's memory first.
  solver.release();
  unmapArena(workspace);
}

TEST(Solve, SameBitsAtAnyThreadCountAndWithEitherKernel) {
  // Wide rows of 256 labels so that every parallel loop is split into many tasks.
  Problem p = randomProblem(260, 24, 256, true, 5);
  p.iterations = 2;
  for (SmoothnessKind kind : kKinds) {
    p.kind = kind;
    const std::string what = kindName(kind) + ", ";
    setWorkerCount(0);
    const Outcome expected = model(p);
    for (int threads : {1, 2, 3, 7}) {
      setWorkerCount(threads);
      expectSameBits(solveProblem(p, SweepKernel::reference), expected,
                     what + "reference, threads " + std::to_string(threads));
      expectSameBits(solveProblem(p, SweepKernel::fast), expected, what + "fast, threads " + std::to_string(threads));
      // Passes on level 0 (a cache of 6 of its rows), in small tiles.
      setSweepCacheBytes(2 * 6 * 260 * (5 * 256 + 1) * 4);
      // The + 1 in the size above is the boundary map's float per pixel, next to five buffers of
      // 256 labels. Even the whole amount, 12 rows' worth, is half of the 24 rows of level 0.
      expectSameBits(solveProblem(p, SweepKernel::fast), expected, what + "passes, threads " + std::to_string(threads));
      setSweepCacheBytes(0);
    }
  }
  setWorkerCount(0);
}

}  // namespace
}  // namespace quillmar

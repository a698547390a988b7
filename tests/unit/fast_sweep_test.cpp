// The fast sweep against the scalar reference: identical bits in every
// message buffer after every sweep, on every instruction-set path and at
// several thread counts.
#include "solver/fast_sweep.h"
#include "solver/level_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "parallel/worker_pool.h"
#include "platform/instruction_sets.h"
#include "solver/label_decision.h"
#include "solver/message_passing.h"
#include "solver/schedule.h"

namespace quillmar {
namespace {

constexpr MessageKind kMessageBuffers[] = {fromAbove, fromBelow, fromLeft, fromRight};
const char* const kBufferNames[] = {"fromAbove", "fromBelow", "fromLeft", "fromRight", "dataCost"};

float signallingNaN() { return std::numeric_limits<float>::signaling_NaN(); }

// Values that a compare-and-blend must treat exactly as the scalar code
// does: NaNs of both signs and a signalling one, infinities, signed zeros,
// a subnormal and values near the float limit.
const float kSpecials[] = {std::nanf(""),
                           -std::nanf(""),
                           signallingNaN(),
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           0.0f,
                           -0.0f,
                           1e-40f,
                           3e38f,
                           -3e38f};

enum class Bound { none, mixed };

enum class Fill {
  random,       // random costs and messages
  specials,     // the same with kSpecials sprinkled over them and the boundary map
  signedZeros,  // +0, -0, 1 and 2 only: the minimum, the passes and the
                // truncation then meet ties of zeros of both signs, where only
                // strict comparisons in the reference order give the same bits
};

struct SweepCase {
  int w, h, L;
  float c_cost, d_cost;
  Bound bound;
  Fill fill;
};

// Every case runs with both kinds of smoothness cost.
constexpr SmoothnessKind kKinds[] = {SmoothnessKind::truncatedLinear, SmoothnessKind::truncatedQuadratic};

const char* kindName(SmoothnessKind kind) { return kind == SmoothnessKind::truncatedLinear ? "linear" : "quadratic"; }

std::string describe(const SweepCase& c, SmoothnessKind kind) {
  static const char* const kFills[] = {"random", "specials", "signed zeros"};
  std::ostringstream out;
  out << kindName(kind) << " " << c.w << "x" << c.h << " L=" << c.L << " c_cost=" << c.c_cost << " d_cost=" << c.d_cost
      << (c.bound == Bound::mixed ? " with bound, " : ", ") << kFills[static_cast<int>(c.fill)];
  return out.str();
}

const float kNaN = std::nanf("");
const float kInf = std::numeric_limits<float>::infinity();
constexpr Bound kNone = Bound::none, kMixed = Bound::mixed;
constexpr Fill kRandom = Fill::random, kSpecial = Fill::specials, kZeros = Fill::signedZeros;

// Sizes odd and even, single rows and columns and a single pixel; label
// counts around the lane widths 4, 8 and 16 and up to 256; zero, negative
// and non-finite costs. The last case is large enough to be split into
// parallel tasks at every thread count tested (smaller levels are swept on
// one thread), each task ending with a partly filled group.
// clang-format off
const SweepCase kCases[] = {
    {1, 1, 1, 2.0f, 20.0f, kNone, kRandom},
    {1, 1, 16, 2.0f, 20.0f, kMixed, kSpecial},
    {1, 7, 7, 1.0f, 6.0f, kMixed, kRandom},
    {7, 1, 3, 0.5f, 2.0f, kNone, kSpecial},
    {2, 2, 2, 1.0f, 3.0f, kMixed, kRandom},
    {5, 3, 17, 2.0f, 9.0f, kMixed, kRandom},
    {5, 3, 1, 2.0f, 9.0f, kMixed, kSpecial},
    {16, 9, 8, 0.0f, 5.0f, kNone, kRandom},
    {16, 9, 15, -1.5f, 3.0f, kMixed, kRandom},
    {16, 9, 16, 1.0f, 0.0f, kNone, kSpecial},
    {33, 17, 60, 0.25f, -2.0f, kMixed, kRandom},
    {33, 17, 64, 3.0f, 40.0f, kNone, kRandom},
    {33, 17, 255, 2.0f, 30.0f, kMixed, kSpecial},
    {16, 9, 256, 1.0f, 10.0f, kMixed, kRandom},
    {1, 7, 256, 0.0f, 0.0f, kNone, kRandom},
    {7, 1, 256, -0.0f, -0.0f, kMixed, kSpecial},
    {9, 4, 60, kNaN, 4.0f, kMixed, kRandom},
    {9, 4, 64, 1.0f, kInf, kNone, kRandom},
    {33, 17, 5, 0.0f, -0.0f, kNone, kZeros},
    {16, 9, 12, -0.0f, 0.0f, kMixed, kZeros},
    {16, 9, 3, 1.0f, -0.0f, kNone, kZeros},
    {64, 48, 60, 2.0f, 20.0f, kMixed, kSpecial},
    {96, 80, 64, 2.0f, 20.0f, kMixed, kRandom},
};
// clang-format on

// One level's buffers, filled as the case says.
struct Level {
  int w, h, L;
  std::vector<float> buffers[kMessageKinds];
  std::vector<float> bound;  // empty: no boundary map

  Level(const SweepCase& c, std::uint32_t seed) : w(c.w), h(c.h), L(c.L) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> cost(0.0f, 10.0f), message(-5.0f, 5.0f), strength(-0.5f, 1.5f);
    const float zerosAndSteps[] = {0.0f, -0.0f, 1.0f, 2.0f};
    const std::size_t cells = static_cast<std::size_t>(w) * h * L;
    for (int kind = 0; kind < kMessageKinds; ++kind) {
      buffers[kind].resize(cells);
      for (float& v : buffers[kind]) {
        if (c.fill == Fill::signedZeros) {
          // Mostly zeros, so that whole sums come out as +0 or -0.
          v = random() % 3 != 0 ? zerosAndSteps[random() % 2] : zerosAndSteps[random() % 4];
        } else {
          v = kind == dataCost ? cost(random) : message(random);
        }
      }
    }
    if (c.bound == Bound::mixed) {
      bound.resize(static_cast<std::size_t>(w) * h);
      // Exact 0 and 1 (a silenced sender) besides values below 0 and above 1.
      for (float& v : bound) {
        const int pick = static_cast<int>(random() % 4);
        v = pick == 0 ? 1.0f : pick == 1 ? 0.0f : strength(random);
      }
    }
    if (c.fill == Fill::specials) {
      std::uniform_int_distribution<std::size_t> anyCell(0, cells - 1);
      const int perBuffer = 1 + static_cast<int>(cells / 200);
      for (auto& buffer : buffers) {
        for (int i = 0; i < perBuffer; ++i)
          buffer[anyCell(random)] = kSpecials[random() % std::size(kSpecials)];
      }
      if (!bound.empty()) bound[random() % bound.size()] = kSpecials[random() % std::size(kSpecials)];
    }
  }

  float* at(MessageKind kind) { return buffers[kind].data(); }
  const float* boundMap() const { return bound.empty() ? nullptr : bound.data(); }
};

using SweepFunction = void (*)(const LevelView&, int);

void runSweep(const BeliefSolver& solver, Level& level, int t, SweepFunction sweepOf) {
  sweepOf(viewOver(solver.labelCount, solver.smoothness(), level.w, level.h, level.at(fromAbove), level.at(fromBelow),
                   level.at(fromLeft), level.at(fromRight), level.at(dataCost), level.boundMap()),
          t);
}

// Index of the first float whose bits differ, or -1. Two NaNs count as
// equal whatever their sign and payload: when two different NaNs meet in one
// addition, the language leaves open which one the sum carries, and the
// compiler picks the operand order of each addition (the reference kernel's
// own build commutes some of them). Every other value, signed zeros
// included, must match bit for bit; NaN-ness itself must match too.
std::int64_t firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  if (std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0) return -1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<std::int64_t>(i);
  }
  return -1;
}

// The solver record only lends the sweep its label count and costs.
struct CostRecord {
  BeliefSolver solver;
  CostRecord(int L, SmoothnessKind kind, float c_cost, float d_cost) : solver(1, 1, L) {
    solver.setSmoothness(Smoothness{kind, c_cost, d_cost});
  }
};

// Each limit this machine runs under which the sweep takes a kernel of its
// own: the sets where it takes the same kernel as below would only repeat.
std::vector<InstructionSet> sweepKernelLimits() {
  std::vector<InstructionSet> limits;
  for (InstructionSet set : machineInstructionSets()) {
    const ScopedInstructionSetLimit limit(set);
    if (sweepInstructionSet() == set) limits.push_back(set);
  }
  return limits;
}

class FastSweepTest : public ::testing::TestWithParam<std::tuple<InstructionSet, int>> {
 protected:
  void SetUp() override { setWorkerCount(std::get<1>(GetParam())); }
  void TearDown() override {
    setWorkerCount(0);
    setSweepCacheBytes(0);
  }
  const ScopedInstructionSetLimit limit{std::get<0>(GetParam())};
};

TEST_P(FastSweepTest, EveryMessageBufferHasTheReferenceBitsAfterEverySweep) {
  ASSERT_EQ(sweepInstructionSet(), std::get<0>(GetParam()));
  constexpr int kSweeps = 4;  // both colours, twice, each sweep reading the last one's output
  std::uint32_t seed = 1;
  for (SmoothnessKind costKind : kKinds)
    for (const SweepCase& c : kCases) {
      SCOPED_TRACE(describe(c, costKind));
      CostRecord record(c.L, costKind, c.c_cost, c.d_cost);
      Level reference(c, seed), fast(c, seed);
      ++seed;
      for (int t = 0; t < kSweeps; ++t) {
        runSweep(record.solver, reference, t, sweep);
        runSweep(record.solver, fast, t, sweepFast);
        for (MessageKind kind : kMessageBuffers) {
          const std::int64_t at = firstDifference(reference.buffers[kind], fast.buffers[kind]);
          ASSERT_EQ(at, -1) << kBufferNames[kind] << " after sweep " << t << " at pixel " << at / c.L << " label "
                            << at % c.L << ": reference " << reference.buffers[kind][at] << ", fast "
                            << fast.buffers[kind][at];
        }
      }
      // The data costs are read only.
      ASSERT_EQ(firstDifference(reference.buffers[dataCost], fast.buffers[dataCost]), -1);
    }
}

// Passes of several sweeps (the wavefront) against one reference sweep at a
// time: after every pass, every message buffer must hold the reference bits.
// Seven sweeps in passes of k leave a shorter last pass (or, for 16, run as
// one pass shorter than asked); a pass may start on either colour. Besides the cases above (swept on the
// calling thread, being small), levels large enough to be spread over the
// threads in pieces of rows, so that tasks wait on pieces of other threads.
TEST_P(FastSweepTest, PassesOfSeveralSweepsHaveTheReferenceBitsAfterEveryPass) {
  ASSERT_EQ(sweepInstructionSet(), std::get<0>(GetParam()));
  constexpr int kSweeps = 7;
  std::vector<SweepCase> cases(std::begin(kCases), std::end(kCases));
  // clang-format off
  cases.push_back({600, 24, 32, 2.0f, 20.0f, kMixed, kRandom});
  cases.push_back({517, 12, 17, 1.0f, 8.0f, kNone, kSpecial});
  cases.push_back({900, 1, 96, 2.0f, 12.0f, kMixed, kRandom});
  // clang-format on
  std::uint32_t seed = 100;
  for (SmoothnessKind costKind : kKinds)
    for (const SweepCase& c : cases) {
      ++seed;
      CostRecord record(c.L, costKind, c.c_cost, c.d_cost);
      for (int firstSweep : {0, 1}) {
        // The reference messages after each of the sweeps, computed once.
        Level reference(c, seed);
        std::vector<std::vector<float>> after[4];
        for (int s = 0; s < kSweeps; ++s) {
          runSweep(record.solver, reference, firstSweep + s, sweep);
          for (MessageKind kind : kMessageBuffers) after[kind].push_back(reference.buffers[kind]);
        }
        for (const auto& [k, cacheBytes] :
             {std::pair{2, 0}, std::pair{3, 1}, std::pair{3, 40000}, std::pair{16, 0}, std::pair{16, 1}}) {
          SCOPED_TRACE(describe(c, costKind) + ", passes of " + std::to_string(k) + " from sweep " +
                       std::to_string(firstSweep) + ", cache " + std::to_string(cacheBytes));
          // A cache of 1 byte gives the smallest tiles, with gaps between
          // tiles in both directions even on small levels.
          setSweepCacheBytes(cacheBytes);
          Level fast(c, seed);
          for (int done = 0; done < kSweeps; done += k) {
            const int count = std::min(k, kSweeps - done);
            sweepFastPass(
                viewOver(record.solver.labelCount, record.solver.smoothness(), fast.w, fast.h, fast.at(fromAbove),
                         fast.at(fromBelow), fast.at(fromLeft), fast.at(fromRight), fast.at(dataCost), fast.boundMap()),
                firstSweep + done, count);
            for (MessageKind kind : kMessageBuffers) {
              const std::vector<float>& expected = after[kind][done + count - 1];
              const std::int64_t at = firstDifference(expected, fast.buffers[kind]);
              ASSERT_EQ(at, -1) << kBufferNames[kind] << " after the pass of sweeps " << done << " to "
                                << done + count - 1 << " at pixel " << at / c.L << " label " << at % c.L;
            }
          }
          // The same passes with the labels decided in the last: the same
          // messages, and the labels a decision after the last pass gives.
          Level deciding(c, seed);
          std::vector<std::uint8_t> labels(static_cast<std::size_t>(c.w) * c.h, 0xEE);
          for (int done = 0; done < kSweeps; done += k) {
            const int count = std::min(k, kSweeps - done);
            const LevelView view =
                viewOver(record.solver.labelCount, record.solver.smoothness(), deciding.w, deciding.h,
                         deciding.at(fromAbove), deciding.at(fromBelow), deciding.at(fromLeft), deciding.at(fromRight),
                         deciding.at(dataCost), deciding.boundMap());
            if (done + count == kSweeps) {
              sweepFastPassAndDecide(view, firstSweep + done, count, labels.data());
            } else {
              sweepFastPass(view, firstSweep + done, count);
            }
          }
          for (MessageKind kind : kMessageBuffers)
            ASSERT_EQ(firstDifference(after[kind][kSweeps - 1], deciding.buffers[kind]), -1) << kBufferNames[kind];
          std::vector<std::uint8_t> expectedLabels(labels.size(), 0x11);
          const LevelView referenceView =
              viewOver(record.solver.labelCount, record.solver.smoothness(), reference.w, reference.h,
                       reference.at(fromAbove), reference.at(fromBelow), reference.at(fromLeft),
                       reference.at(fromRight), reference.at(dataCost), reference.boundMap());
          for (int y = 0; y < c.h; ++y) decideLabelsInRow(referenceView, expectedLabels.data(), y, 0, c.w);
          for (std::size_t i = 0; i < labels.size(); ++i)
            ASSERT_EQ(labels[i], expectedLabels[i]) << "label of pixel " << i;
          setSweepCacheBytes(0);
          ASSERT_EQ(firstDifference(reference.buffers[dataCost], fast.buffers[dataCost]), -1);
        }
      }
    }
}

std::string paramName(const ::testing::TestParamInfo<std::tuple<InstructionSet, int>>& info) {
  return std::string(instructionSetName(std::get<0>(info.param))) + "_" + std::to_string(std::get<1>(info.param)) +
         "threads";
}

INSTANTIATE_TEST_SUITE_P(PathsAndThreads, FastSweepTest,
                         ::testing::Combine(::testing::ValuesIn(sweepKernelLimits()),
                                            ::testing::Values(1, 2, 3, 7)),
                         paramName);

// A whole coarse-to-fine run: the fast kernel must leave the same labels,
// level-0 messages and console lines as the reference kernel.
// cacheRows > 0 plans the passes for a cache that holds that many level-0
// rows, so that small levels run passes of several sweeps too, in small
// tiles.
struct SolveCase {
  int w, h, L, iterations, threads;
  bool withBound;
  int cacheRows = 0;
};

class FastSolveTest : public ::testing::TestWithParam<SolveCase> {
 protected:
  void TearDown() override {
    setWorkerCount(0);
    setSweepCacheBytes(0);
  }
};

TEST_P(FastSolveTest, LabelsAndLevelZeroMessagesMatchTheReferenceKernel) {
  const SolveCase c = GetParam();
  setWorkerCount(c.threads);
  if (c.cacheRows > 0) {
    // sweepsPerPass plans with half the cache.
    setSweepCacheBytes(2 * static_cast<std::int64_t>(c.cacheRows) * c.w * (5 * c.L + (c.withBound ? 1 : 0)) * 4);
  }
  BeliefSolver reference(c.w, c.h, c.L), fast(c.w, c.h, c.L);
  ASSERT_EQ(reference.allocFailed(), 0);
  ASSERT_EQ(fast.allocFailed(), 0);
  std::mt19937 random(42);
  std::uniform_real_distribution<float> cost(0.0f, 25.0f), strength(0.0f, 1.0f);
  for (std::int64_t i = 0; i < reference.cellCount; ++i) {
    const float v = cost(random);
    reference.buffer(dataCost, 0)[i] = v;
    fast.buffer(dataCost, 0)[i] = v;
  }
  // solve writes every message before it reads it: what the buffers held
  // before (here from an earlier problem) must not matter.
  for (MessageKind kind : kMessageBuffers) {
    std::fill(reference.buffer(kind, 0), reference.buffer(kind, 0) + reference.cellCount, 7.0f);
    std::fill(fast.buffer(kind, 0), fast.buffer(kind, 0) + fast.cellCount, -3.0f);
  }
  std::vector<float> bound;
  if (c.withBound) {
    bound.resize(reference.pixelCount);
    for (float& v : bound) v = strength(random) < 0.8f ? 0.0f : strength(random);
  }
  const float* boundMap = c.withBound ? bound.data() : nullptr;

  for (const Smoothness& smoothness : {truncatedLinear(2.0f, 15.0f), truncatedQuadratic(0.75f, 15.0f)}) {
    SCOPED_TRACE(kindName(smoothness.kind));
    ::testing::internal::CaptureStdout();
    solve(reference, smoothness, c.iterations, boundMap, &std::cout, SweepKernel::reference);
    const std::string referenceOutput = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    solve(fast, smoothness, c.iterations, boundMap, &std::cout, SweepKernel::fast);
    const std::string fastOutput = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(fastOutput, referenceOutput);
    EXPECT_EQ(std::memcmp(fast.labels(), reference.labels(), reference.pixelCount), 0);
    for (MessageKind kind : kMessageBuffers) {
      EXPECT_EQ(std::memcmp(fast.buffer(kind, 0), reference.buffer(kind, 0), reference.cellCount * sizeof(float)), 0)
          << kBufferNames[kind];
    }
    // A run that left every label equal would hide a broken decision; the
    // random costs must give several labels.
    int distinct = 0;
    std::vector<bool> seen(c.L, false);
    for (std::int64_t i = 0; i < reference.pixelCount; ++i) {
      if (!seen[reference.labels()[i]]) ++distinct;
      seen[reference.labels()[i]] = true;
    }
    EXPECT_GT(distinct, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FastSolveTest,
                         ::testing::Values(SolveCase{37, 23, 16, 5, 3, false},
                                           SolveCase{37, 23, 16, 5, 7, true},
                                           SolveCase{64, 5, 60, 4, 2, true},
                                           SolveCase{5, 3, 3, 3, 1, false},
                                           // The fewest sweeps: one (the levels are handed down) and two
                                           // (the first sweep reads the coarser level's messages).
                                           SolveCase{37, 23, 16, 1, 3, true},
                                           SolveCase{37, 23, 16, 2, 3, true},
                                           SolveCase{33, 18, 7, 2, 2, false, 6},
                                           // Passes of at most 10 sweeps: 13 run as 10 + 3.
                                           SolveCase{37, 23, 16, 5, 3, false, 8},
                                           SolveCase{37, 23, 16, 13, 3, true, 4},
                                           SolveCase{130, 40, 12, 10, 7, true, 8},
                                           SolveCase{130, 40, 12, 7, 1, true, 12},
                                           // Single columns and rows, on every level.
                                           SolveCase{1, 41, 9, 6, 3, true, 6},
                                           SolveCase{200, 1, 9, 6, 7, false, 6}));

}  // namespace
}  // namespace quillmar

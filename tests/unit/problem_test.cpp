// The solver's seam (solver/problem.h): the same bits from the reference and
// the fast backend on every schedule, one decision contract on every
// backend, the checks naming each fault, and the levels every backend sizes
// from one plan.
#include "solver/problem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "solver/belief_solver.h"

namespace quillmar {
namespace {

// Checks solveProblem and the helpers around it by running small seeded problems through the
// backends and comparing the decisions. Costs and bounds are drawn into a Floats, and floatProblem
// points a LabelProblem at them without copying, so the Floats has to outlive the problems made
// from it. A test then sets a schedule, a smoothness or a fault and solves in a SolverWorkspace.
// The compact backend needs one step more: prepareProblem sizes the workspace first and returns
// the byte volume that the caller fills with costs.
struct Floats {
  int width, height, labels;
  std::vector<float> costs, bounds;
};

// A bound is 0 in about six draws of ten and otherwise a second, independent draw between 0 and 1,
// so the first draw decides only whether it is 0. Costs keep the labels of a pixel together: with
// 5 labels, index 7 is label 2 of pixel 1.
Floats randomFloats(int width, int height, int labels, unsigned seed) {
  Floats f{width, height, labels, {}, {}};
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> cost(0.0f, 20.0f), unit(0.0f, 1.0f);
  f.costs.resize(static_cast<std::size_t>(width) * height * labels);
  for (float& c : f.costs) c = cost(random);
  f.bounds.resize(static_cast<std::size_t>(width) * height);
  for (float& b : f.bounds) b = unit(random) < 0.6f ? 0.0f : unit(random);
  return f;
}

// The problem holds pointers into f, so an element of f changed later changes the problem too; the
// fault table below depends on that. The slope of 1.5 is not a whole number, which the compact
// backend refuses, so solves with that backend set their own smoothness.
LabelProblem floatProblem(const Floats& f, SolverBackend backend, bool withBounds) {
  LabelProblem p;
  p.width = f.width;
  p.height = f.height;
  p.labels = f.labels;
  p.costs = f.costs.data();
  p.bounds = withBounds ? f.bounds.data() : nullptr;
  p.smoothness = truncatedLinear(1.5f, 9.0f);
  p.threads = 3;
  p.backend = backend;
  return p;
}

// Uses EXPECT because a function that returns a value cannot hold an ASSERT. A failed solve is
// recorded with its fault text, and the caller still gets whatever the result holds.
LabelDecision solvedOrFail(SolverWorkspace& workspace, const LabelProblem& p, bool withBeliefs) {
  LabelDecision result;
  const SolveStatus status = solveProblem(workspace, p, withBeliefs, result);
  EXPECT_EQ(status.outcome, SolveOutcome::solved) << status.fault;
  return result;
}

// Compares bytes, so 0.0 and -0.0 count as different, unlike with ==. The sizes come first, which
// keeps memcmp inside both arrays.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A different count on the full grid takes another path through the fast
// kernel's first sweep (a hand-down below two sweeps): every schedule must
// still give the reference's bits, labels and beliefs.
TEST(SolverSeam, ReferenceAndFastBackendsGiveTheSameBitsOnEverySchedule) {
  const Floats f = randomFloats(71, 43, 9, 3);
  // Each pair is the coarse count, then the full-grid count, where -1 repeats the coarse one. The
  // pairs include a full grid without a sweep (4, 0), one with more sweeps than the coarse levels
  // (2, 7) and coarse levels without any (0, 2).
  const SweepSchedule schedules[] = {{3, -1}, {4, 0}, {5, 1}, {2, 7}, {1, 1}, {0, 2}};
  SolverWorkspace kept;  // the fast backend's arena reused between problems
  for (const SweepSchedule& schedule : schedules) {
    for (bool withBounds : {false, true}) {
      LabelProblem reference = floatProblem(f, SolverBackend::reference, withBounds);
      reference.schedule = schedule;
      // Copied after the schedule is set, so the two problems differ in the backend alone.
      LabelProblem fast = reference;
      fast.backend = SolverBackend::fast;
      SolverWorkspace fresh;
      const LabelDecision expected = solvedOrFail(fresh, reference, true);
      const LabelDecision got = solvedOrFail(kept, fast, true);
      const std::string name = std::to_string(schedule.coarseSweeps) + "/" + std::to_string(schedule.fullGridSweeps) +
                               (withBounds ? " with bounds" : "");
      EXPECT_EQ(got.labels, expected.labels) << name;
      EXPECT_TRUE(sameBits(got.around, expected.around)) << name;
      // Two empty results would compare equal, so the sizes are checked too: 71 x 43 pixels give
      // 3053 labels and 9159 beliefs, three to a pixel.
      ASSERT_EQ(expected.labels.size(), static_cast<std::size_t>(f.width) * f.height);
      ASSERT_EQ(expected.around.size(), 3 * expected.labels.size());
    }
  }
  // A full-grid count equal to the coarse one is the schedule without one.
  LabelProblem same = floatProblem(f, SolverBackend::fast, true);
  same.schedule = {4, 4};
  LabelProblem implied = same;
  implied.schedule = {4, -1};
  EXPECT_EQ(solvedOrFail(kept, same, false).labels, solvedOrFail(kept, implied, false).labels);
}

// Equal beliefs everywhere: every backend takes the highest label, and the
// beliefs above it are outside the labels.
TEST(SolverSeam, TiesGoToTheHighestLabelOnEveryBackend) {
  const int w = 37, h = 21;
  for (int L : {1, 2, 6}) {
    // With one cost everywhere and a smoothness of zero no message can favour a label, so the
    // beliefs of a pixel stay tied through the sweeps.
    const std::vector<float> costs(static_cast<std::size_t>(w) * h * L, 7.0f);
    for (SolverBackend backend : {SolverBackend::reference, SolverBackend::fast, SolverBackend::compact}) {
      LabelProblem p;
      p.width = w;
      p.height = h;
      p.labels = L;
      p.smoothness = truncatedLinear(0.0f, 0.0f);
      p.schedule = {3, 2};
      p.backend = backend;
      SolverWorkspace workspace;
      // The compact backend reads its costs from the returned volume, so p needs its sizes before
      // this call, and the same workspace has to go to the solve. The other two get null here and
      // read p.costs.
      if (backend == SolverBackend::compact) {
        std::uint8_t* volume = prepareProblem(workspace, p);
        ASSERT_NE(volume, nullptr);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            for (int k = 0; k < L; ++k) volume[compactIndex(workspace.compact, x, y, k)] = 7;
      } else {
        EXPECT_EQ(prepareProblem(workspace, p), nullptr);
        p.costs = costs.data();
      }
      const LabelDecision got = solvedOrFail(workspace, p, true);
      const std::string name = "backend " + std::to_string(static_cast<int>(backend)) + ", L " + std::to_string(L);
      ASSERT_EQ(got.labels.size(), static_cast<std::size_t>(w) * h) << name;
      ASSERT_EQ(got.around.size(), 3 * got.labels.size()) << name;
      // around holds the beliefs of the label below the winner, the winner and the label above.
      // With 6 labels the winner is 5, so the first is label 4's and the third is kHugeCost; with
      // 1 label both neighbours are kHugeCost.
      for (std::size_t i = 0; i < got.labels.size(); ++i) {
        ASSERT_EQ(got.labels[i], L - 1) << name << " pixel " << i;
        // The winner's belief ties with the one below it.
        ASSERT_LT(got.around[3 * i + 1], kHugeCost) << name << " pixel " << i;
        ASSERT_EQ(got.around[3 * i + 2], kHugeCost) << name << " pixel " << i;
        ASSERT_EQ(got.around[3 * i], L > 1 ? got.around[3 * i + 1] : kHugeCost) << name << " pixel " << i;
      }
    }
  }
}

// Every fault is found by the seam, whichever backend the problem names,
// with the text the library's errors carry, and nothing is solved.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

TEST(SolverSeam, ChecksNameEachFaultOnEveryBackend) {
  const Floats f = randomFloats(12, 9, 5, 8);
  struct Case {
    const char* name;
    SolverBackend backend;
    void (*change)(LabelProblem&, Floats&);
    const char* fault;  // the start of the expected text; empty: none
  };
  using B = SolverBackend;
  // The compact cases with an empty fault mark where that backend asks for less or takes more: it
  // solves a quadratic smoothness, and null costs do not matter because its costs are in the
  // volume.
  const Case cases[] = {
      {"width 0", B::fast, [](LabelProblem& p, Floats&) { p.width = 0; }, "width must be at least 1, not 0"},
      {"width 0, compact", B::compact, [](LabelProblem& p, Floats&) { p.width = 0; }, "width must be at least 1, not 0"},
      {"257 labels", B::reference, [](LabelProblem& p, Floats&) { p.labels = 257; }, "labels must be at most 256, not 257"},
      {"null costs", B::fast, [](LabelProblem& p, Floats&) { p.costs = nullptr; }, "costs must not be null"},
      {"null costs, reference", B::reference, [](LabelProblem& p, Floats&) { p.costs = nullptr; },
       "costs must not be null"},
      {"negative c_cost", B::fast, [](LabelProblem& p, Floats&) { p.smoothness.c_cost = -1.0f; }, "c_cost must be"},
      {"NaN d_cost, compact", B::compact, [](LabelProblem& p, Floats&) { p.smoothness.d_cost = nan; }, "d_cost must be"},
      {"NaN cost", B::fast, [](LabelProblem&, Floats& g) { g.costs[7] = nan; },
       "costs holds NaN at index 7 (pixel (1, 0), label 2)"},
      {"NaN cost, reference", B::reference, [](LabelProblem&, Floats& g) { g.costs[7] = nan; },
       "costs holds NaN at index 7"},
      {"NaN bound", B::fast, [](LabelProblem&, Floats& g) { g.bounds[13] = nan; },
       "bounds holds NaN at index 13 (pixel (1, 1))"},
      {"NaN bound, compact", B::compact, [](LabelProblem&, Floats& g) { g.bounds[13] = nan; },
       "bounds holds NaN at index 13"},
      {"half a step, compact", B::compact, [](LabelProblem& p, Floats&) { p.smoothness.c_cost = 1.5f; },
       "c_cost must be a whole number"},
      {"slope above the jump, compact", B::compact, [](LabelProblem& p, Floats&) { p.smoothness.c_cost = 10.0f; },
       "c_cost must be a whole number"},
      {"jump above a byte, compact", B::compact,
       [](LabelProblem& p, Floats&) { p.smoothness.d_cost = 256.0f; }, "d_cost must be a whole number"},
      {"quadratic, compact", B::compact,
       [](LabelProblem& p, Floats&) { p.smoothness.kind = SmoothnessKind::truncatedQuadratic; }, ""},
      {"null costs, compact", B::compact, [](LabelProblem& p, Floats&) { p.costs = nullptr; }, ""},
      {"nothing wrong", B::fast, [](LabelProblem&, Floats&) {}, ""},
  };
  for (const Case& c : cases) {
    // A new copy per case keeps a NaN written by one case out of the next. p points into this
    // copy, so c.change reaches the problem's data through it.
    Floats changed = f;
    LabelProblem p = floatProblem(changed, c.backend, true);
    p.smoothness = truncatedLinear(2.0f, 9.0f);
    SolverWorkspace workspace;
    c.change(p, changed);
    // Prepared after the change, so the workspace has the sizes the solve will see. Width 0 stays
    // unprepared, and its expected text shows that the width is checked before the preparation.
    if (c.backend == SolverBackend::compact && p.width > 0) {
      std::uint8_t* volume = prepareProblem(workspace, p);
      std::memset(volume, 3, static_cast<std::size_t>(workspace.compact.levelLine[0]) * p.labels);
    }
    LabelDecision result;
    const SolveStatus status = solveProblem(workspace, p, true, result);
    if (*c.fault == '\0') {
      EXPECT_EQ(status.outcome, SolveOutcome::solved) << c.name << ": " << status.fault;
      EXPECT_EQ(result.labels.size(), static_cast<std::size_t>(p.width) * p.height) << c.name;
      continue;
    }
    EXPECT_EQ(status.outcome, SolveOutcome::invalid) << c.name;
    EXPECT_EQ(status.fault.rfind(c.fault, 0), 0u) << c.name << ": " << status.fault;
    EXPECT_TRUE(result.labels.empty() && result.around.empty()) << c.name;
  }
  // A compact problem needs its workspace prepared for it.
  LabelProblem unprepared = floatProblem(f, SolverBackend::compact, false);
  unprepared.smoothness = truncatedLinear(1.0f, 4.0f);
  SolverWorkspace workspace;
  LabelDecision result;
  EXPECT_EQ(solveProblem(workspace, unprepared, false, result).fault,
            "the compact workspace was not prepared for this problem");
}

// A stopped solve gives false and is no error, while refused memory and invalid input throw. The
// caller's name is put in front of the fault text, as the caught message shows.
TEST(SolverSeam, OutcomesBecomeTheLibrarysExceptions) {
  EXPECT_TRUE(requireSolved(SolveStatus{}, "who: "));
  EXPECT_FALSE(requireSolved(SolveStatus{SolveOutcome::stopped, {}}, "who: "));
  EXPECT_THROW(requireSolved(SolveStatus{SolveOutcome::outOfMemory, {}}, "who: "), std::bad_alloc);
  try {
    requireSolved(SolveStatus{SolveOutcome::invalid, "costs must not be null"}, "quillmar::solveLabels: ");
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "quillmar::solveLabels: costs must not be null");
  }
  // A stop before the first sweep leaves the result empty.
  const Floats f = randomFloats(40, 30, 4, 2);
  SolverWorkspace workspace;
  LabelDecision result;
  const std::function<bool()> stop = [] { return true; };
  EXPECT_EQ(solveProblem(workspace, floatProblem(f, SolverBackend::fast, true), false, result, &stop).outcome,
            SolveOutcome::stopped);
  EXPECT_TRUE(result.labels.empty());
  // Memory refused before anything large is touched.
  LabelProblem huge = floatProblem(f, SolverBackend::fast, false);
  // 65536 x 65536 pixels with 256 labels make 2^40 costs while f holds 4800, so the solve has to
  // give up before reading them. 256 is the largest label count the checks accept, so the outcome
  // is memory and not a fault.
  huge.width = huge.height = 65536;
  huge.labels = 256;
  EXPECT_EQ(solveProblem(workspace, huge, false, result).outcome, SolveOutcome::outOfMemory);
  huge.backend = SolverBackend::compact;
  EXPECT_THROW(prepareProblem(workspace, huge), std::bad_alloc);
}

// The compact backend's levels are the float solver's: each halves the one
// before, rounded up.
TEST(SolverSeam, EveryBackendSizesItsLevelsFromOnePlan) {
  for (int w : {1, 2, 7, 64, 129}) {
    for (int h : {1, 3, 16, 45}) {
      // The schedule names the coarse count first, so level 0 gets 2 sweeps and the others 6. A
      // width of 129 runs 129, 65, 33, 17, and a width of 1 stays 1.
      const LevelPlan plan = planLevels(w, h, SweepSchedule{6, 2});
      EXPECT_EQ(plan.sweeps[0], 2);
      for (int level = 1; level < kGridLevels; ++level) {
        EXPECT_EQ(plan.width[level], (plan.width[level - 1] + 1) / 2);
        EXPECT_EQ(plan.height[level], (plan.height[level - 1] + 1) / 2);
        EXPECT_EQ(plan.sweeps[level], 6);
      }
      LabelProblem p;
      p.width = w;
      p.height = h;
      p.labels = 3;
      p.backend = SolverBackend::compact;
      SolverWorkspace workspace;
      prepareProblem(workspace, p);
      for (int level = 0; level < kGridLevels; ++level) {
        EXPECT_EQ(workspace.compact.levelWidth[level], plan.width[level]) << w << " x " << h << " level " << level;
        EXPECT_EQ(workspace.compact.levelHeight[level], plan.height[level]) << w << " x " << h << " level " << level;
      }
    }
  }
}

}  // namespace
}  // namespace quillmar

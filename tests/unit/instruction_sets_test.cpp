// The one probe of the processor and the one limit every kernel family
// honours: each family takes the widest kernel at or below the limit, and
// the limit comes back when its scope ends.
#include "platform/instruction_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "stereo/census_row.h"
#include "solver/compact_solver.h"
#include "solver/fast_sweep.h"

namespace quillmar {
namespace {

constexpr InstructionSet kEverySet[] = {InstructionSet::generic, InstructionSet::sse2,    InstructionSet::popcnt,
                                        InstructionSet::avx2,    InstructionSet::avx512f, InstructionSet::avx512};

TEST(InstructionSets, TheMachinesListIsWhatItHasNarrowestFirst) {
  const std::vector<InstructionSet> sets = machineInstructionSets();
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets.front(), InstructionSet::generic);
  EXPECT_TRUE(std::is_sorted(sets.begin(), sets.end()));
  for (InstructionSet set : kEverySet) {
    EXPECT_EQ(machineHas(set), std::count(sets.begin(), sets.end(), set) == 1) << instructionSetName(set);
  }
  // AVX-512 with byte and word instructions has the foundation.
  if (machineHas(InstructionSet::avx512)) {
    EXPECT_TRUE(machineHas(InstructionSet::avx512f));
  }
  EXPECT_EQ(widestAllowedInstructionSet(), sets.back());
}

TEST(InstructionSets, NamesReadBackAndNoOtherNameIsASet) {
  for (InstructionSet set : kEverySet) {
    const std::optional<InstructionSet> read = instructionSetNamed(instructionSetName(set));
    ASSERT_TRUE(read.has_value()) << instructionSetName(set);
    EXPECT_EQ(*read, set);
  }
  for (const char* name : {"", "AVX2", "avx", "avx512bw", "sse2 ", "plain", "widest"}) {
    EXPECT_FALSE(instructionSetNamed(name).has_value()) << '"' << name << '"';
  }
}

TEST(InstructionSets, ALimitHoldsForItsScopeAndNestedOnesPutTheOuterBack) {
  const InstructionSet widest = widestAllowedInstructionSet();
  {
    const ScopedInstructionSetLimit outer(InstructionSet::avx2);
    EXPECT_EQ(widestAllowedInstructionSet(), std::min(widest, InstructionSet::avx2));
    EXPECT_FALSE(instructionSetAllowed(InstructionSet::avx512f));
    EXPECT_FALSE(instructionSetAllowed(InstructionSet::avx512));
    EXPECT_EQ(instructionSetAllowed(InstructionSet::avx2), machineHas(InstructionSet::avx2));
    {
      const ScopedInstructionSetLimit inner(InstructionSet::generic);
      EXPECT_EQ(widestAllowedInstructionSet(), InstructionSet::generic);
      EXPECT_FALSE(instructionSetAllowed(InstructionSet::sse2));
      EXPECT_TRUE(instructionSetAllowed(InstructionSet::generic));
    }
    EXPECT_EQ(widestAllowedInstructionSet(), std::min(widest, InstructionSet::avx2));
  }
  EXPECT_EQ(widestAllowedInstructionSet(), widest);
  for (InstructionSet set : kEverySet) EXPECT_EQ(instructionSetAllowed(set), machineHas(set));
}

// Under each limit, the set of the kernel each family runs: the widest it
// has at or below the limit (the census kernels need popcnt, and on AVX2
// popcnt as well; the compact sweep's AVX-512 kernel needs BW).
struct FamilyCase {
  InstructionSet limit;
  InstructionSet sweep, compact, census;
};

TEST(InstructionSets, EveryFamilyTakesItsWidestKernelAtOrBelowTheLimit) {
  using S = InstructionSet;
  const FamilyCase cases[] = {
      {S::generic, S::generic, S::generic, S::generic}, {S::sse2, S::sse2, S::sse2, S::generic},
      {S::popcnt, S::sse2, S::sse2, S::popcnt},         {S::avx2, S::avx2, S::avx2, S::avx2},
      {S::avx512f, S::avx512f, S::avx2, S::avx2},       {S::avx512, S::avx512f, S::avx512, S::avx2},
  };
  int checked = 0;
  for (const FamilyCase& c : cases) {
    // The table is for a processor with every set up to the limit.
    bool all = true;
    for (InstructionSet set : kEverySet) all = all && (set > c.limit || machineHas(set));
    if (!all) continue;
    const ScopedInstructionSetLimit limit(c.limit);
    SCOPED_TRACE(std::string("limit ") + instructionSetName(c.limit));
    EXPECT_EQ(sweepInstructionSet(), c.sweep);
    EXPECT_EQ(compactInstructionSet(), c.compact);
    EXPECT_EQ(censusInstructionSet(), c.census);
    ++checked;
  }
  EXPECT_GE(checked, 1);
  // Above what the machine has, each family keeps to what it has.
  const ScopedInstructionSetLimit beyond(InstructionSet::avx512);
  for (InstructionSet set : {sweepInstructionSet(), compactInstructionSet(), censusInstructionSet()})
    EXPECT_TRUE(machineHas(set)) << instructionSetName(set);
}

}  // namespace
}  // namespace quillmar

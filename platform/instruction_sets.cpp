/*
 * Decides which instruction sets may be used by joining two answers: what the processor runs,
 * probed once into a table at first use, and a process-wide limit that can change at run time.
 * Questions about the machine read the table alone; questions about permission read both. A scoped
 * object swaps the limit and later puts the old one back.
 */
#include "platform/instruction_sets.h"

#include <atomic>

namespace quillmar {
namespace {

// The order must be that of the enum: the table is filled by position here but read by enum value
// in machineHas. Ascending order also lets widestAllowedInstructionSet keep the last match as the
// widest.
constexpr InstructionSet kEverySet[] = {InstructionSet::generic, InstructionSet::sse2,    InstructionSet::popcnt,
                                        InstructionSet::avx2,    InstructionSet::avx512f, InstructionSet::avx512};
constexpr int kSetCount = static_cast<int>(sizeof kEverySet / sizeof kEverySet[0]);

bool processorRuns(InstructionSet set) {
  switch (set) {
    case InstructionSet::generic:
      return true;
#if defined(__x86_64__)
    case InstructionSet::sse2:
      return true;
    case InstructionSet::popcnt:
      return __builtin_cpu_supports("popcnt");
    case InstructionSet::avx2:
      return __builtin_cpu_supports("avx2");
    case InstructionSet::avx512f:
      return __builtin_cpu_supports("avx512f");
    case InstructionSet::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#else
    default:
      return false;
#endif
  }
  return false;
}

struct MachineSets {
  bool has[kSetCount] = {};
};

const MachineSets& machineSets() {
  // A local static is initialised once even if several threads arrive together, and is ready for
  // callers that run during static initialisation.
  static const MachineSets sets = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();  // a probe may come before the constructors that would have run it
#endif
    MachineSets found;
    for (int i = 0; i < kSetCount; ++i) found.has[i] = processorRuns(kEverySet[i]);
    return found;
  }();
  return sets;
}

std::atomic<InstructionSet> limit{InstructionSet::avx512};

}  // namespace

bool machineHas(InstructionSet set) { return machineSets().has[static_cast<int>(set)]; }

std::vector<InstructionSet> machineInstructionSets() {
  std::vector<InstructionSet> sets;
  for (InstructionSet set : kEverySet) {
    if (machineHas(set)) sets.push_back(set);
  }
  return sets;
}

bool instructionSetAllowed(InstructionSet set) {
  // Relaxed order is enough because no other data is published through the limit. With the limit
  // at avx2, avx512f is refused even where the processor runs it.
  return set <= limit.load(std::memory_order_relaxed) && machineHas(set);
}

const char* instructionSetName(InstructionSet set) {
  switch (set) {
    case InstructionSet::generic:
      return "generic";
    case InstructionSet::sse2:
      return "sse2";
    case InstructionSet::popcnt:
      return "popcnt";
    case InstructionSet::avx2:
      return "avx2";
    case InstructionSet::avx512f:
      return "avx512f";
    case InstructionSet::avx512:
      return "avx512";
  }
  return "unknown";
}

std::optional<InstructionSet> instructionSetNamed(std::string_view name) {
  for (InstructionSet set : kEverySet) {
    if (name == instructionSetName(set)) return set;
  }
  return std::nullopt;
}

InstructionSet widestAllowedInstructionSet() {
  InstructionSet widest = InstructionSet::generic;
  for (InstructionSet set : kEverySet) {
    if (instructionSetAllowed(set)) widest = set;
  }
  return widest;
}

// The exchange saves the old limit and sets the new one in one step. Nested scopes must end in
// reverse order, or an outer limit comes back too late.
ScopedInstructionSetLimit::ScopedInstructionSetLimit(InstructionSet widest)
    : before(limit.exchange(widest, std::memory_order_relaxed)) {}

ScopedInstructionSetLimit::~ScopedInstructionSetLimit() { limit.store(before, std::memory_order_relaxed); }

}  // namespace quillmar

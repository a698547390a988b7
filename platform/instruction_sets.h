#pragma once
// The instruction sets the kernels are built for, and which of them this
// process may use: the one place where the processor is asked.
//
// Every kernel family (the fast sweep, the compact sweep, the census codes,
// the subpixel average) has a kernel for some of these sets and picks, once
// per call, the widest one whose sets are all allowed: on this machine and
// at or below the limit. A family without a kernel for a set takes the
// widest it has below it. Every kernel of a family gives the same bits.
//
// Tests and benchmarks run a narrower kernel by lowering the limit for a
// scope; every family honours it:
//
//   for (InstructionSet set : machineInstructionSets()) {
//     ScopedInstructionSetLimit limit(set);
//     ...  // each family runs its widest kernel at or below `set`
//   }
//
// The limit is the process's, not a thread's, since the kernels run on the
// worker pool: set it from one thread while nothing else solves. It is the
// limit of the copy of this target it is set in: libquillmar.so carries a
// hidden copy of its own, which a program linking the static targets (as
// the tests and benchmarks do) leaves at the widest.
#include <optional>
#include <string_view>
#include <vector>

namespace quillmar {

// Narrowest first: a limit allows its own set and every one before it. A
// kernel names each set it uses (the census codes on AVX2 need avx2 and
// popcnt), so each set is asked of the processor on its own.
enum class InstructionSet {
  generic,  // plain C++: every processor
  sse2,     // x86-64's own vector instructions
  popcnt,   // x86-64 with the 64-bit population count
  avx2,     // AVX2
  avx512f,  // AVX-512's foundation alone
  avx512,   // AVX-512 with its byte and word instructions (F and BW)
};

// Whether this processor runs the set (asked once; the limit plays no part).
bool machineHas(InstructionSet set);

// The sets this processor runs, narrowest first; generic is always there.
std::vector<InstructionSet> machineInstructionSets();

// Whether a kernel may use the set now: the processor runs it and it is at
// or below the limit. What a family checks for each set its kernel needs.
bool instructionSetAllowed(InstructionSet set);

// "generic", "sse2", "popcnt", "avx2", "avx512f", "avx512".
const char* instructionSetName(InstructionSet set);

// The set of that name; nullopt for any other name.
std::optional<InstructionSet> instructionSetNamed(std::string_view name);

// The widest set allowed now, for messages and benchmarks: the limit, or
// the widest this processor runs if that is narrower.
InstructionSet widestAllowedInstructionSet();

// Lowers (or raises) the limit to `widest` while it lives and puts the one
// before it back afterwards. Without one, the limit is the widest set, so
// every family runs the widest kernel this processor has.
struct ScopedInstructionSetLimit {
  explicit ScopedInstructionSetLimit(InstructionSet widest);
  ~ScopedInstructionSetLimit();
  ScopedInstructionSetLimit(const ScopedInstructionSetLimit&) = delete;
  ScopedInstructionSetLimit& operator=(const ScopedInstructionSetLimit&) = delete;

  InstructionSet before;
};

}  // namespace quillmar

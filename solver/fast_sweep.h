#pragma once
// The fast sweep: the same updates as the reference sweep, bit for bit,
// computed with vector instructions and spread over the worker pool.
//
// Each SIMD lane carries one whole message, so the float operations of a
// message run in exactly the reference order; only independent messages run
// side by side. The rows of a level are split among the worker threads:
// within one sweep no pixel reads what another pixel of the sweep writes.
#include <vector>

#include "solver/level_view.h"

namespace quillmar {

// The instruction sets the fast sweep can run on, narrowest first. All give
// the same bits.
enum class SweepPath {
  generic,  // plain C++, four lanes; builds everywhere
  sse2,     // x86-64, four lanes
  avx2,     // x86-64, eight lanes
  avx512,   // x86-64, sixteen lanes
};

// The paths this machine can run, narrowest first; generic is always there.
std::vector<SweepPath> availableSweepPaths();

// The widest path this machine can run: the one sweepFast uses.
SweepPath widestSweepPath();

const char* sweepPathName(SweepPath path);

// The sweep of colour t on the level, as the reference sweep computes it.
void sweepFast(const LevelView& level, int t);

// sweepFast on a chosen path, for tests and benchmarks. A path this machine
// cannot run is replaced by the widest one it can.
void sweepFastWith(SweepPath path, const LevelView& level, int t);

}  // namespace quillmar

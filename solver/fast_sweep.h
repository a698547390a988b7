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

// Sweeps t, t+1, ..., t+count-1 on the level in one pass over its memory,
// with the same bits as that many sweepFast calls. Sweep t+1 on row y needs
// sweep t only on rows y-1..y+1, so the pass runs as a wavefront: in step i
// sweep t+s updates row i-2s. The rows of one step are independent of each
// other (two rows apart, sweeps of alternate colours) and run side by side
// on the pool, and the 2*count+2 rows the wavefront spans stay in the cache
// while every sweep passes over them.
void sweepFastPass(const LevelView& level, int t, int count);
void sweepFastPassWith(SweepPath path, const LevelView& level, int t, int count);

// How many sweeps a pass over the level should run: as many as keep the
// wavefront's rows within the cache, at most maxCount; 1 when the level is
// small enough that plain sweeps already run from the cache.
int sweepsPerPass(const LevelView& level, int maxCount);

// The cache size sweepsPerPass plans for; 0 or less (the default) means the
// machine's last-level cache. Lets tests and benchmarks run passes on levels
// of any size; the bits are the same whatever it is.
void setSweepCacheBytes(std::int64_t bytes);

}  // namespace quillmar

#pragma once
// The fast sweep: the same updates as the reference sweep, bit for bit,
// computed with vector instructions and spread over the worker pool.
//
// Each SIMD lane carries one whole message, so the float operations of a
// message run in exactly the reference order; only independent messages run
// side by side. The rows of a level are split among the worker threads:
// within one sweep no pixel reads what another pixel of the sweep writes.
#include <cstdint>

#include "platform/instruction_sets.h"
#include "solver/level_view.h"

namespace quillmar {

// The sweep's kernels are built for generic (plain C++, four lanes), sse2
// (four lanes), avx2 (eight) and avx512f (sixteen); each call runs the
// widest that platform/instruction_sets.h allows. All give the same bits.
// The set of the kernel a sweep would run now.
InstructionSet sweepInstructionSet();

// The sweep of colour t on the level, as the reference sweep computes it.
void sweepFast(const LevelView& level, int t);

// Sweeps t, t+1, ..., t+count-1 on the level in one pass over its memory,
// with the same bits as that many sweepFast calls. Sweep t+1 at a pixel
// needs sweep t only at the pixel and its four neighbours, so the level is
// cut into tiles that each run all the sweeps while they stay in a core's
// cache, leaving out a border that grows by one pixel per sweep; the
// borders then run in the same way (see fast_sweep.cpp).
void sweepFastPass(const LevelView& level, int t, int count);
// The same pass followed by the label decision of decideLabelsInRow for
// every pixel of the level into labels (a byte per pixel, row-major): a
// tile decides the rows the later parts of the pass no longer reach as soon
// as its last sweep has passed them, while they are in its core's cache;
// the rest is decided after the pass. The same labels as a decision after
// the pass.
void sweepFastPassAndDecide(const LevelView& level, int t, int count, std::uint8_t* labels);

// How many sweeps a pass over the level should run, at most maxCount; 1
// when the level is small enough that plain sweeps already run from a
// core's cache.
int sweepsPerPass(const LevelView& level, int maxCount);

// The cache that passes are planned for: one tile's rows should fit in it,
// and a level that fits in it runs plain sweeps. 0 or less (the default)
// means what one core can keep close on this machine: its level-2 cache and
// its share of the level-3 one. Lets tests and benchmarks run passes on
// levels of any size, in tiles of any size; the bits are the same whatever
// it is.
void setSweepCacheBytes(std::int64_t bytes);

}  // namespace quillmar

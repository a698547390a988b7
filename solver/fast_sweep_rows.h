#pragma once
// What the fast sweep hands to the kernel of one instruction set: the level
// being swept, and one entry point per path that updates a range of rows.
#include <cstdint>

#include "solver/level_view.h"

namespace quillmar {

// Rows [first, end) of the level, and in them columns [firstColumn,
// endColumn) (clipped to the level), in the sweep of colour t: pixels with
// x + y + t even are updated, and the range names the pixels of the other
// colour, whose messages to their neighbours the kernel computes. Either way
// a sweep's regions compute every message once: each one depends on its
// pixel and its four neighbours in the sweep before, whichever pixels name it.
struct SweepRows {
  int t = 0;
  int first = 0;
  int end = 0;
  int firstColumn = 0;
  int endColumn = 1 << 30;
};

// Largest lane count of any path; sizes the per-thread scratch.
inline constexpr int kMaxSweepLanes = 16;

// Floats of per-thread scratch that a path with the given lane count needs.
inline std::int64_t sweepScratchFloats(int lanes, int labelCount) {
  const std::int64_t paddedLabels = (labelCount + kMaxSweepLanes - 1) / kMaxSweepLanes * kMaxSweepLanes;
  return 8 * paddedLabels * lanes;  // rows and staging, each of the four directions
}

// Each computes every message that the senders in the range send.
// scratch holds sweepScratchFloats(lanes, labelCount) floats, 64-byte aligned.
void sweepRowsGeneric(const LevelView& level, const SweepRows& rows, float* scratch);
#if defined(__x86_64__)
void sweepRowsSse2(const LevelView& level, const SweepRows& rows, float* scratch);
void sweepRowsAvx2(const LevelView& level, const SweepRows& rows, float* scratch);
void sweepRowsAvx512(const LevelView& level, const SweepRows& rows, float* scratch);
#endif

}  // namespace quillmar

#pragma once
// What the fast sweep hands to the kernel of one instruction set: the level
// being swept, and one entry point per path that updates a range of rows.
#include <cstdint>

namespace quillmar {

struct SweepLevel {
  int t = 0;  // sweep number: pixels with x + y + t even are updated
  int width = 0;
  int height = 0;
  int labelCount = 0;
  float c_cost = 0.0f;
  float d_cost = 0.0f;
  float* messages[4] = {};  // fromAbove, fromBelow, fromLeft, fromRight
  const float* dataCost = nullptr;
  const float* bound = nullptr;  // null: no boundary weights
};

// Rows [first, end) of the level.
struct SweepRows {
  int first = 0;
  int end = 0;
};

// Largest lane count of any path; sizes the per-thread scratch.
inline constexpr int kMaxSweepLanes = 16;

// Floats of per-thread scratch that a path with the given lane count needs.
inline std::int64_t sweepScratchFloats(int lanes, int labelCount) {
  const std::int64_t paddedLabels = (labelCount + kMaxSweepLanes - 1) / kMaxSweepLanes * kMaxSweepLanes;
  return 5 * paddedLabels * lanes;  // four directions of rows and one staging area
}

// Each updates every pixel of the sweep's colour in the rows.
// scratch holds sweepScratchFloats(lanes, labelCount) floats, 64-byte aligned.
void sweepRowsGeneric(const SweepLevel& level, const SweepRows& rows, float* scratch);
#if defined(__x86_64__)
void sweepRowsSse2(const SweepLevel& level, const SweepRows& rows, float* scratch);
void sweepRowsAvx2(const SweepLevel& level, const SweepRows& rows, float* scratch);
void sweepRowsAvx512(const SweepLevel& level, const SweepRows& rows, float* scratch);
#endif

}  // namespace quillmar

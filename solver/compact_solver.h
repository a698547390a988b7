#pragma once
// The stereo path's own solver: the same coarse-to-fine schedule, checkerboard
// and boundary weights as the float solver, on small integers. Costs are
// whole numbers of 0..255 on the full grid (16-bit sums on the coarse ones)
// and messages are bytes: after subtracting its minimum a truncated-linear
// message lies in 0..jump, so with jump <= 255 a byte holds it exactly.
// Messages are normalised by their minimum instead of their mean; a common
// shift of a message changes no decision, so in exact arithmetic the
// labels are those of the float solver on the same integer costs.
//
// Integer arithmetic is exact, so every instruction set and thread count
// gives the same bits. One workspace serves many problems: its buffers grow
// to the largest problem seen and are reused.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quillmar {

// Instruction sets of the compact sweep, narrowest first.
enum class CompactPath { generic, sse2, avx2, avx512 };

// The paths this machine can run, narrowest first; generic is always there.
std::vector<CompactPath> availableCompactPaths();
CompactPath widestCompactPath();
const char* compactPathName(CompactPath path);

// Labels a pixel's vector holds: labels rounded up to a multiple of 16 so
// that vectors start on 16 bytes; the extra labels cost kCompactPad.
int compactStride(int labels);

// Sums of a pixel's vector stay below this; padded labels take it, which
// no real label's sum reaches, so they never carry a minimum.
inline constexpr int kCompactPad = 16383;
// The largest cost a full-grid label may have, so that the coarsest level's
// sums (64 children) plus three messages stay below kCompactPad.
inline constexpr int kCompactMaxCost = 240;
// Weights are fixed point: 256 passes a message unchanged.
inline constexpr int kCompactUnitWeight = 256;

struct CompactSmoothness {
  int sweeps = 0;
  int slope = 0;  // per label of difference, 0..jump
  int jump = 0;   // truncation, 0..255
};

// One level's view of the workspace, as the sweep kernels take it.
struct CompactLevel {
  int width = 0;
  int height = 0;
  int labels = 0;
  int stride = 0;
  const std::uint8_t* cost8 = nullptr;   // the full grid's costs, or null
  const std::int16_t* cost16 = nullptr;  // a coarse level's sums, or null
  std::uint8_t* messages[4] = {};        // fromAbove, fromBelow, fromLeft, fromRight
  const std::uint16_t* weights = nullptr;  // per pixel 0..256, or null
  int slope = 0;
  int jump = 0;
};

// Buffers kept between problems; grown, never shrunk.
template <class T>
struct GrowingBuffer {
  std::unique_ptr<T[]> data;
  std::size_t size = 0;
  T* reserve(std::size_t n) {
    if (n > size) {
      data.reset();
      size = 0;
      data = std::make_unique_for_overwrite<T[]>(n);
      size = n;
    }
    return data.get();
  }
};

inline constexpr int kCompactLevels = 4;

struct CompactWorkspace {
  int width = 0, height = 0, labels = 0, stride = 0;
  bool withBounds = false;
  int levelWidth[kCompactLevels] = {};
  int levelHeight[kCompactLevels] = {};
  std::size_t levelPixels[kCompactLevels] = {};
  std::size_t pixelOffset[kCompactLevels] = {};  // of each level in the joined buffers
  GrowingBuffer<std::uint8_t> cost8;
  GrowingBuffer<std::int16_t> cost16;  // levels 1..3, joined
  GrowingBuffer<std::uint8_t> messages[4];  // every level, joined
  GrowingBuffer<std::uint16_t> weights;     // every level, joined
  GrowingBuffer<float> strengths;           // levels 1..3, while the weights are built
};

// Bytes the workspace needs for a problem; nullopt when they overflow.
std::optional<std::uint64_t> compactWorkspaceBytes(int width, int height, int labels, bool withBounds);

// Sizes the workspace for the problem and returns the full grid's cost
// buffer to fill: compactStride(labels) bytes per pixel, row-major, values
// 0..kCompactMaxCost (what lies past labels is never read). Throws
// std::bad_alloc, before allocating, when the problem needs more than this
// process may use.
std::uint8_t* prepareCompact(CompactWorkspace& workspace, int width, int height, int labels, bool withBounds);

struct CompactResult {
  std::vector<std::uint8_t> labels;  // row-major
  // With beliefs asked for: 3 per pixel, the beliefs (cost plus the four
  // messages) at label - 1, label, label + 1; 1e32 outside the labels.
  std::vector<float> around;
};

// Solves the prepared problem. bounds: the full grid's boundary strengths
// (a pixel of strength s scales the messages it sends by 1 - s), or null
// when prepared without. Ties go to the highest label, as in the float
// solver. Threads come from the worker pool.
CompactResult solveCompact(CompactWorkspace& workspace, const CompactSmoothness& smoothness, const float* bounds,
                           bool withBeliefs, CompactPath path);
inline CompactResult solveCompact(CompactWorkspace& workspace, const CompactSmoothness& smoothness,
                                  const float* bounds, bool withBeliefs) {
  return solveCompact(workspace, smoothness, bounds, withBeliefs, widestCompactPath());
}

// The fixed-point weight of a boundary strength.
int compactWeight(float strength);

// Row sweeps per instruction set (compact_sweep_*.cpp): the pixels of
// colour t in rows [y0, y1).
void compactRowsGeneric(const CompactLevel& level, int t, int y0, int y1);
void compactRowsSse2(const CompactLevel& level, int t, int y0, int y1);
void compactRowsAvx2(const CompactLevel& level, int t, int y0, int y1);
void compactRowsAvx512(const CompactLevel& level, int t, int y0, int y1);

}  // namespace quillmar

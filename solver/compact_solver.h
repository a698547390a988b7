#pragma once
// The stereo path's own solver: the same coarse-to-fine schedule, checkerboard
// and boundary weights as the float solver, on small integers. Costs are
// bytes of 0..kCompactMaxCost on the full grid (16-bit sums on coarse ones)
// and messages are bytes: after subtracting its minimum a truncated-linear
// message lies in 0..jump, so with jump <= 255 a byte holds it exactly.
// The truncated-quadratic cost min(slope * (a - b)^2, jump) likewise leaves
// a message in 0..jump once its minimum is subtracted.
// Messages are normalised by their minimum instead of their mean; a common
// shift of a message changes no decision, so in exact arithmetic the
// labels are those of the float solver on the same integer costs.
//
// Integer arithmetic is exact, so every instruction set and thread count
// gives the same bits. One workspace serves many problems: its buffers grow
// to the largest problem seen and are reused.
//
// Layout, the same for costs, messages and weights: each grid row holds one
// line per label, and a line holds first the row's even columns, then its
// odd ones, each half padded (see compactHalf). A sweep updates one colour
// of the checkerboard, which in a row is one half, and its neighbours to
// the left and right are the other half shifted by at most one: so a
// vector of neighbouring same-colour pixels runs every label in turn, the
// passes of the min-convolution being plain vector operations. A sweep runs
// over the senders (compact_rows.h), and a level's sweeps go over bands of
// rows, one per thread, as wavefronts a row apart, so that the rows are
// still in cache when the next sweep comes to them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "platform/instruction_sets.h"
#include "solver/grid_levels.h"
#include "solver/level_arena.h"
#include "solver/smoothness.h"

namespace quillmar {

// The compact sweep's kernels are built for generic, sse2, avx2 and avx512
// (F and BW), the labels' decision for generic and avx2; each solve runs
// the widest that platform/instruction_sets.h allows. The set of the sweep
// kernel a solve would run now:
InstructionSet compactInstructionSet();

// The widest vector of any path.
inline constexpr int kCompactLanes = 32;

// Elements of one half of a line for a row of width pixels: its
// (width + 1) / 2 pixels rounded up to kCompactLanes, and 16 more, so that
// the vectors reading or writing past the last pixel (or one before the
// first) stay within the line.
int compactHalf(int width);

// Sums stay below this: the coarsest level's (64 children) plus three
// messages.
inline constexpr int kCompactSumLimit = 16383;
// The largest cost a full-grid label may have.
inline constexpr int kCompactMaxCost = 240;
// Weights are fixed point: 256 passes a message unchanged.
inline constexpr int kCompactUnitWeight = 256;

struct CompactSmoothness {
  int sweeps = 0;  // per coarse level
  int slope = 0;   // per label of difference, 0..jump
  int jump = 0;    // truncation, 0..255
  // Sweeps on the full grid; below 0 as many as on the coarse levels. The
  // coarse levels carry the messages across large regions cheaply, so the
  // full grid, four times the work of all of them, needs fewer.
  int fullGridSweeps = -1;
  // min(slope * |a - b|, jump), or min(slope * (a - b)^2, jump).
  SmoothnessKind kind = SmoothnessKind::truncatedLinear;
};

// One level's view of the workspace, as the sweep kernels take it.
struct CompactLevel {
  int width = 0;
  int height = 0;
  int labels = 0;
  int half = 0;  // compactHalf(width); a line is 2 * half elements
  const std::uint8_t* cost8 = nullptr;   // the full grid's costs, or null
  const std::int16_t* cost16 = nullptr;  // a coarse level's sums, or null
  std::uint8_t* messages[4] = {};        // fromAbove, fromBelow, fromLeft, fromRight
  const std::uint16_t* weights = nullptr;  // per pixel 0..256, or null
  int slope = 0;
  int jump = 0;
  SmoothnessKind kind = SmoothnessKind::truncatedLinear;
};

// Gives back a buffer's mapping (mapArena's) of the given bytes.
struct MappedBytesDeleter {
  std::uint64_t bytes = 0;
  void operator()(void* memory) const;
};

// Buffers kept between problems; grown, never shrunk. Each is a mapping of
// its own, in large pages where the system has them, as the float solver's
// arena is (a 1280 x 720 pair with 128 labels spent 0.15 s giving its
// 0.9 GB of small pages back, and more faulting them in).
template <class T>
struct GrowingBuffer {
  std::unique_ptr<T[], MappedBytesDeleter> data;
  std::size_t size = 0;
  T* reserve(std::size_t n) {
    if (n > size) {
      data.reset();
      size = 0;
      LevelArena mapping;
      if (!mapArena(mapping, static_cast<std::uint64_t>(n) * sizeof(T))) throw std::bad_alloc();
      data = std::unique_ptr<T[], MappedBytesDeleter>(reinterpret_cast<T*>(mapping.base),
                                                      MappedBytesDeleter{mapping.bytes});
      size = n;
    }
    return data.get();
  }
};

// The float solver's levels (grid_levels.h, sized by level_plan.h).
inline constexpr int kCompactLevels = kGridLevels;

struct CompactWorkspace {
  int width = 0, height = 0, labels = 0;
  bool withBounds = false;
  int levelWidth[kCompactLevels] = {};
  int levelHeight[kCompactLevels] = {};
  int levelHalf[kCompactLevels] = {};
  // Per level: the lines of one label (height * 2 * half elements) and
  // where the level starts in the joined buffers, counted in such lines.
  std::size_t levelLine[kCompactLevels] = {};
  std::size_t lineOffset[kCompactLevels] = {};
  GrowingBuffer<std::uint8_t> cost8;
  GrowingBuffer<std::int16_t> cost16;  // levels 1..3, joined
  GrowingBuffer<std::uint8_t> messages[4];  // every level, joined
  GrowingBuffer<std::uint16_t> weights;     // every level, joined
  GrowingBuffer<float> strengths;           // levels 1..3, while the weights are built
};

// Bytes the workspace needs for a problem; nullopt when they overflow.
std::optional<std::uint64_t> compactWorkspaceBytes(int width, int height, int labels, bool withBounds);

// Bytes the workspace's buffers hold now.
std::uint64_t compactHeldBytes(const CompactWorkspace& workspace);

// Where label k of full-grid pixel (x, y) lies in the cost buffer.
inline std::size_t compactIndex(const CompactWorkspace& ws, int x, int y, int k) {
  const std::size_t line = 2 * static_cast<std::size_t>(ws.levelHalf[0]);
  return (static_cast<std::size_t>(y) * ws.labels + k) * line + (x & 1) * static_cast<std::size_t>(ws.levelHalf[0]) +
         (x >> 1);
}

// Sizes the workspace for the problem and returns the full grid's cost
// buffer to fill at compactIndex, values 0..kCompactMaxCost (the padding is
// never read into a result). Throws std::bad_alloc, before allocating, when
// the problem needs more than this process may use besides what the
// workspace holds already (which it reuses or gives back first).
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
// solver. Threads come from the worker pool. The full grid's costs are left
// as they are: the stereo path makes the right view's costs from the left
// view's in place.
CompactResult solveCompact(CompactWorkspace& workspace, const CompactSmoothness& smoothness, const float* bounds,
                           bool withBeliefs);

// The fixed-point weight of a boundary strength.
int compactWeight(float strength);

// The full grid's cost of a pixel and label, as compactIndex places it.
inline int compactCost(const CompactWorkspace& ws, int x, int y, int k) {
  return ws.cost8.data[compactIndex(ws, x, y, k)];
}

// Row sweeps per instruction set (compact_sweep_*.cpp): the pixels of
// colour t in rows [y0, y1).
void compactRowsGeneric(const CompactLevel& level, int t, int y0, int y1);
void compactRowsSse2(const CompactLevel& level, int t, int y0, int y1);
void compactRowsAvx2(const CompactLevel& level, int t, int y0, int y1);
void compactRowsAvx512(const CompactLevel& level, int t, int y0, int y1);

// The winning label of every pixel of full-grid row y on AVX2: in line
// order (both halves, compactIndex's columns), the highest label of least
// belief, the cost plus the four messages. best has a line's elements; the
// padding gets whatever its lanes make.
void compactBestAvx2(const CompactLevel& level, int y, std::int16_t* best);

}  // namespace quillmar

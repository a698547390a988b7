#pragma once
// The solver record: message and data-cost buffers of every grid level, the
// label map that receives the result, and the problem sizes.
#include <cstdint>
#include <optional>

#include "solver/grid_levels.h"
#include "solver/level_arena.h"
#include "solver/level_plan.h"
#include "solver/smoothness.h"

namespace quillmar {

// Starting minimum of the message update and the label decision.
inline constexpr float kHugeCost = 1e32f;

// Labels are stored in one byte each.
inline constexpr int kMaxLabels = 256;

// Every buffer starts on a 64-byte boundary for the vector kernels.
inline constexpr std::size_t kBufferAlignment = 64;

// Obtains count floats aligned to kBufferAlignment, or null when the byte
// size does not fit or the memory cannot be had. Contents are undefined.
float* obtainFloats(std::int64_t count);
void freeFloats(float* buffer);

// Fills count floats with 0.0, spread over the worker pool.
void clearFloats(float* buffer, std::int64_t count);


// Bytes that a whole run of a W x H x L problem needs: the arena that holds
// the buffers of every level, the label map and, when used, the boundary
// maps (arenaLayout's own figure, so that the memory check and the layout
// cannot drift apart). Empty when the figure does not fit in 64 bits.
std::optional<std::uint64_t> problemBytes(std::int64_t W, std::int64_t H, std::int64_t L,
                                          bool withBoundMaps);

// Memory this process may use: the lowest of the machine's physical memory,
// what the machine's other processes leave of it (MemAvailable), what its
// control groups leave besides what they use already and what its
// address-space limit leaves (see platform/memory_limits.h), with a stack
// counted for otherThreads worker threads (-1: the pool's). All of them
// count reclaimable page cache as free and this process's own memory as used.
std::uint64_t usableMemoryBytes(int otherThreads = -1);
// Whether needed bytes fit for a caller that holds `held` bytes already,
// which it reuses or gives back before it takes more.
bool fitsBesideHeld(std::uint64_t needed, std::uint64_t held);

struct BeliefSolver {
  // The problem's sizes, fixed for the solver's life.
  const int width;
  const int height;
  const int labelCount;
  // Formed in 64 bits so that large problems are refused, never wrapped;
  // cellCount is -1 when W * H * L does not fit.
  const std::int64_t pixelCount;
  const std::int64_t cellCount;
  // Whether the run carries boundary maps; counted in the memory check.
  const bool withBoundMaps;

  BeliefSolver(int W, int H, int L, bool boundMaps = false);
  // A solver in the arena of a workspace kept between problems: the arena is
  // taken when it is large enough (and remade when not) and given back on
  // release, with every level in place. The buffers are not cleared and the
  // label map is not filled: solve writes every message and label before it
  // reads it. Level 0's data costs are the caller's costs, read in place
  // (W * H * L floats that stay unchanged until the solver is released);
  // their part of the arena is never touched.
  BeliefSolver(int W, int H, int L, bool boundMaps, LevelArena& workspace, const float* costs);
  ~BeliefSolver();
  BeliefSolver(const BeliefSolver&) = delete;
  BeliefSolver& operator=(const BeliefSolver&) = delete;

  // Obtains the five level-0 buffers and the label map, all or nothing, in
  // one arena that also has room for levels 1 to 3.
  void allocate();
  // Clears the level-0 buffers to 0.0 and every label to L-1.
  void reset();
  // Frees the level-0 buffers and the label map, or gives the arena back to
  // its lender; safe to repeat.
  void release();

  // Element (x, y, k) of a level of width w lies at (y * w + x) * labelCount + k.
  float* buffer(MessageKind kind, int level) const { return buffers_[kind][level]; }
  std::uint8_t* labels() const { return labels_; }  // pixelCount bytes, row-major
  int allocFailed() const { return allocFailed_; }
  // Set by solve when level 0's data costs hold a NaN, found while they are
  // summed into level 1 (the one pass that reads them all anyway).
  bool dataCostHoldsNaN() const { return dataCostHoldsNaN_; }
  const Smoothness& smoothness() const { return smoothness_; }  // set by solve
  // Holds the buffers of every level and the label map (see level_arena.h).
  const LevelArena& arena() const { return arena_; }
  // Whether the arena is lent by a workspace, which keeps all of it.
  bool borrowsArena() const { return lender_ != nullptr; }

  // What solve changes as it runs.
  void setSmoothness(const Smoothness& smoothness) { smoothness_ = smoothness; }
  void markAllocFailed() { allocFailed_ = 1; }
  void markDataCostNaN() { dataCostHoldsNaN_ = true; }
  // Levels 1 to 3 are placed and taken away by solve.
  void setCoarseBuffer(MessageKind kind, int level, float* buffer) { buffers_[kind][level] = buffer; }
  // Gives back the arena beyond its first bytes (the coarse levels' part).
  void shrinkArenaTo(std::uint64_t bytes);

 private:
  void obtainBuffers();

  // Indexed by MessageKind, then grid level.
  float* buffers_[kMessageKinds][kGridLevels] = {};
  std::uint8_t* labels_ = nullptr;
  int allocFailed_ = 0;
  bool dataCostHoldsNaN_ = false;
  Smoothness smoothness_;
  LevelArena arena_;
  // The workspace that lent the arena, which gets it back on release; null:
  // the arena is the solver's own.
  LevelArena* lender_ = nullptr;
};

}  // namespace quillmar

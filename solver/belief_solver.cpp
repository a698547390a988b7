#include "solver/belief_solver.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "parallel/worker_pool.h"
#include "platform/memory_limits.h"

namespace quillmar {
namespace {

// a * b, or empty on overflow.
std::optional<std::uint64_t> multiply(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

}  // namespace

float* obtainFloats(std::int64_t count) {
  if (count < 0) return nullptr;
  auto bytes = multiply(static_cast<std::uint64_t>(count), sizeof(float));
  if (!bytes) return nullptr;
  // aligned_alloc wants a multiple of the alignment, and at least one byte.
  std::uint64_t rounded = (*bytes + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
  if (rounded < *bytes || rounded == 0) rounded = kBufferAlignment;
  if (rounded > std::numeric_limits<std::size_t>::max() / 2) return nullptr;
  return static_cast<float*>(std::aligned_alloc(kBufferAlignment, rounded));
}

void freeFloats(float* buffer) { std::free(buffer); }

void clearFloats(float* buffer, std::int64_t count) {
  if (!buffer || count <= 0) return;
  parallelFor(count, 1 << 20, [buffer](std::int64_t begin, std::int64_t end) {
    std::memset(buffer + begin, 0, static_cast<std::size_t>(end - begin) * sizeof(float));
  });
}

std::optional<std::uint64_t> problemBytes(std::int64_t W, std::int64_t H, std::int64_t L,
                                          bool withBoundMaps) {
  const ArenaLayout layout = arenaLayout(W, H, L, withBoundMaps);
  if (layout.bytes == 0) return std::nullopt;
  return layout.bytes;
}

std::uint64_t usableMemoryBytes(int otherThreads) {
  return std::min({physicalMemoryBytes(), availableMemoryBytes(), controlGroupMemoryLeft(),
                   addressSpaceLeft(otherThreads)});
}

bool fitsBesideHeld(std::uint64_t needed, std::uint64_t held) {
  return needed <= held || needed - held <= usableMemoryBytes();
}

namespace {

std::int64_t cellsOf(std::int64_t pixels, int L) {
  // W, H < 2^31 and L <= 2^31 keep this product below 2^93 only in theory;
  // a product that overflows is refused by allocate.
  std::int64_t cells = 0;
  if (__builtin_mul_overflow(pixels, static_cast<std::int64_t>(L), &cells)) return -1;
  return cells;
}

}  // namespace

// What allocate does, leaving the arena marked as fresh.
void BeliefSolver::obtainBuffers() {
  allocFailed_ = 1;
  auto needed = problemBytes(width, height, labelCount, withBoundMaps);
  // Refuse up front what the machine cannot hold, so that the kernel never
  // has to kill the run for memory touched later. A lender's arena is
  // reused, or given back before a larger one is taken.
  if (!needed || cellCount < 0 || !fitsBesideHeld(*needed, lender_ ? lender_->bytes : 0)) return;
  const ArenaLayout layout = arenaLayout(width, height, labelCount, withBoundMaps);
  if (lender_ && layout.bytes > 0 && lender_->bytes >= layout.bytes) {
    // The workspace holds enough: its pages are there already.
    arena_ = *lender_;
    *lender_ = LevelArena{};
  } else if (lender_) {
    unmapArena(*lender_);
  }
  if (layout.bytes == 0 || (!arena_.base && !mapArena(arena_, layout.bytes))) {
    release();
    allocFailed_ = 1;
    return;
  }
  for (int kind = 0; kind < kMessageKinds; ++kind)
    buffers_[kind][0] = reinterpret_cast<float*>(arena_.base + layout.buffer[kind][0]);
  labels_ = arena_.base + layout.labels;
  allocFailed_ = 0;
}

BeliefSolver::BeliefSolver(int W, int H, int L, bool boundMaps)
    : width(W),
      height(H),
      labelCount(L),
      pixelCount(static_cast<std::int64_t>(W) * H),
      cellCount(cellsOf(pixelCount, L)),
      withBoundMaps(boundMaps) {
  // Nothing can write between these two, so reset may count on the fresh
  // memory being zero.
  obtainBuffers();
  reset();
}

BeliefSolver::BeliefSolver(int W, int H, int L, bool boundMaps, LevelArena& workspace, const float* costs)
    : width(W),
      height(H),
      labelCount(L),
      pixelCount(static_cast<std::int64_t>(W) * H),
      cellCount(cellsOf(pixelCount, L)),
      withBoundMaps(boundMaps),
      lender_(&workspace) {
  obtainBuffers();
  if (allocFailed_) return;
  // No sweep, level build or decision writes level 0's data costs.
  buffers_[dataCost][0] = const_cast<float*>(costs);
  if (arena_.untouched) {
    // A fresh mapping: provided in parallel, as reset does, all but the
    // part of the data costs read from the caller.
    const ArenaLayout layout = arenaLayout(W, H, L, boundMaps);
    faultInArena(arena_, layout.buffer[dataCost][0], layout.buffer[dataCost][0] + cellCount * sizeof(float));
    arena_.untouched = false;
  }
}

BeliefSolver::~BeliefSolver() { release(); }

void BeliefSolver::allocate() {
  obtainBuffers();
  // The caller may write into the buffers before it resets them: reset must
  // then clear them rather than count on fresh memory.
  arena_.untouched = false;
}

void BeliefSolver::reset() {
  if (allocFailed_) return;
  if (arena_.untouched) {
    // Fresh pages are zero already: providing them, in parallel, is the
    // clearing. The coarse levels are provided with them.
    faultInArena(arena_);
    arena_.untouched = false;
  } else {
    for (int kind = 0; kind < kMessageKinds; ++kind) clearFloats(buffers_[kind][0], cellCount);
  }
  std::memset(labels_, labelCount - 1, static_cast<std::size_t>(pixelCount));
}

void BeliefSolver::release() {
  labels_ = nullptr;
  for (int kind = kMessageKinds - 1; kind >= 0; --kind) buffers_[kind][0] = nullptr;
  if (lender_ && arena_.base) {
    *lender_ = arena_;
    lender_->untouched = false;
    arena_ = LevelArena{};
  }
  unmapArena(arena_);
}

void BeliefSolver::shrinkArenaTo(std::uint64_t bytes) { shrinkArena(arena_, bytes); }

}  // namespace quillmar

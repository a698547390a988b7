#include "solver/level_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "parallel/worker_pool.h"

namespace quillmar {
namespace {

constexpr std::uint64_t kLargePage = std::uint64_t{2} << 20;
constexpr std::uint64_t kAlignment = 64;

// Adds n bytes at offset, rounded up to kAlignment; false on overflow.
bool place(std::uint64_t& offset, std::uint64_t& at, std::uint64_t n) {
  at = offset;
  std::uint64_t end;
  if (__builtin_add_overflow(offset, n, &end) || __builtin_add_overflow(end, kAlignment - 1, &end)) return false;
  offset = end / kAlignment * kAlignment;
  return true;
}

std::uint64_t pageSize() {
  const long size = sysconf(_SC_PAGE_SIZE);
  return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

}  // namespace

ArenaLayout arenaLayout(std::int64_t W, std::int64_t H, std::int64_t L, bool withBoundMaps) {
  ArenaLayout layout;
  if (W < 1 || H < 1 || L < 1) return layout;
  std::uint64_t pixels[kGridLevels], bytes[kGridLevels];
  std::uint64_t w = W, h = H;
  for (int level = 0; level < kGridLevels; ++level) {
    std::uint64_t cells;
    if (__builtin_mul_overflow(w, h, &pixels[level]) ||
        __builtin_mul_overflow(pixels[level], static_cast<std::uint64_t>(L), &cells) ||
        __builtin_mul_overflow(cells, sizeof(float), &bytes[level]))
      return ArenaLayout{};
    w = (w + 1) / 2;
    h = (h + 1) / 2;
  }
  std::uint64_t offset = 0;
  for (int kind = 0; kind < kMessageKinds; ++kind) {
    if (!place(offset, layout.buffer[kind][0], bytes[0])) return ArenaLayout{};
  }
  if (!place(offset, layout.labels, pixels[0])) return ArenaLayout{};
  layout.coarseStart = offset;
  for (int kind = fromAbove; kind <= fromRight; ++kind) {
    if (!place(offset, layout.buffer[kind][1], bytes[1])) return ArenaLayout{};
  }
  // The rest, placed from `start`; false when a size does not fit.
  auto placeRest = [&](std::uint64_t start, std::uint64_t& end) {
    end = start;
    for (int level = 1; level < kGridLevels; ++level) {
      for (int kind = level == 1 ? dataCost : fromAbove; kind < kMessageKinds; ++kind) {
        if (!place(end, layout.buffer[kind][level], bytes[level])) return false;
      }
      if (withBoundMaps && !place(end, layout.bound[level], pixels[level] * sizeof(float))) return false;
    }
    return true;
  };
  std::uint64_t restEnd;
  if (placeRest(layout.buffer[0][0], restEnd) && restEnd <= layout.buffer[4][0]) {
    layout.bytes = offset;
  } else if (placeRest(offset, restEnd)) {
    layout.bytes = restEnd;
  } else {
    return ArenaLayout{};
  }
  return layout;
}

bool mapArena(LevelArena& arena, std::uint64_t bytes) {
  arena = LevelArena{};
  if (bytes == 0 || bytes > SIZE_MAX / 2) return false;
  const bool large = bytes >= kLargePage;
  // Large arenas start on a large-page boundary, so that all of them can be
  // large pages: map one page more than needed and trim the ends.
  const std::uint64_t unit = large ? kLargePage : pageSize();
  const std::uint64_t rounded = (bytes + unit - 1) / unit * unit;
  const std::uint64_t mapped = large ? rounded + kLargePage : rounded;
  void* region = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return false;
  auto* start = static_cast<std::uint8_t*>(region);
  if (large) {
    const std::uint64_t address = reinterpret_cast<std::uintptr_t>(start);
    const std::uint64_t head = (kLargePage - address % kLargePage) % kLargePage;
    if (head > 0) munmap(start, head);
    const std::uint64_t tail = mapped - head - rounded;
    if (tail > 0) munmap(start + head + rounded, tail);
    start += head;
    // Only advice: where large pages are not offered, small ones serve.
    madvise(start, rounded, MADV_HUGEPAGE);
  }
  arena.base = start;
  arena.bytes = rounded;
  arena.untouched = true;
  return true;
}

void unmapArena(LevelArena& arena) {
  if (arena.base) munmap(arena.base, arena.bytes);
  arena = LevelArena{};
}

void unmapArenaInPieces(LevelArena& arena) {
  if (!arena.base) return;
  constexpr std::uint64_t kPieceBytes = 32 * kLargePage;
  const std::uint64_t bytes = arena.bytes;
  std::uint8_t* base = arena.base;
  const std::int64_t pieces = static_cast<std::int64_t>((bytes + kPieceBytes - 1) / kPieceBytes);
  parallelFor(pieces, 1, [=](std::int64_t first, std::int64_t end) {
    for (std::int64_t piece = first; piece < end; ++piece) {
      const std::uint64_t begin = static_cast<std::uint64_t>(piece) * kPieceBytes;
      munmap(base + begin, std::min(kPieceBytes, bytes - begin));
    }
  });
  arena = LevelArena{};
}

void shrinkArena(LevelArena& arena, std::uint64_t keepBytes) {
  if (!arena.base) return;
  const std::uint64_t page = pageSize();
  const std::uint64_t keep = (keepBytes + page - 1) / page * page;
  if (keep >= arena.bytes) return;
  munmap(arena.base + keep, arena.bytes - keep);
  arena.bytes = keep;
}

void faultInArena(const LevelArena& arena, std::uint64_t skipBegin, std::uint64_t skipEnd) {
  if (!arena.base) return;
  const std::int64_t page = static_cast<std::int64_t>(pageSize());
  const std::int64_t pages = static_cast<std::int64_t>(arena.bytes) / page;
  // Tasks of whole large pages: each is faulted by one thread.
  const std::int64_t pagesPerTask = static_cast<std::int64_t>(kLargePage) / page;
  std::uint8_t* base = arena.base;
  // Whole large pages of the skipped part, so that none of it is provided.
  const std::int64_t firstSkipped = static_cast<std::int64_t>((skipBegin + kLargePage - 1) / kLargePage) * pagesPerTask;
  const std::int64_t endSkipped = static_cast<std::int64_t>(skipEnd / kLargePage) * pagesPerTask;
  parallelFor(pages, pagesPerTask, [=](std::int64_t first, std::int64_t end) {
    for (std::int64_t i = first; i < end; ++i) {
      if (i >= firstSkipped && i < endSkipped) continue;
      // A write, so that the page itself is provided rather than the shared
      // zero page; it writes the 0 already there.
      *reinterpret_cast<volatile std::uint8_t*>(base + i * page) = 0;
    }
  });
}

}  // namespace quillmar

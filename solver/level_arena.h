#pragma once
// One mapping that holds the buffers of every grid level and the label map.
//
// Obtained from the system in one piece, in large pages where it offers
// them, so that the buffers are faulted in once, in parallel, and given back
// at the end with one cheap unmap. Fresh pages read as zero, which saves
// clearing buffers that have never been written.
#include <cstddef>
#include <cstdint>

#include "solver/grid_levels.h"

namespace quillmar {

// Where each buffer lies in the arena, in bytes from its start. Every
// buffer starts on a 64-byte boundary.
struct ArenaLayout {
  std::uint64_t buffer[kMessageKinds][kGridLevels] = {};  // by MessageKind, then grid level
  std::uint64_t labels = 0;
  std::uint64_t bound[kGridLevels] = {};  // levels 1 to 3; level 0's belongs to the caller
  std::uint64_t coarseStart = 0;  // where the part that only solve uses begins
  std::uint64_t bytes = 0;        // the whole arena
};

// The layout for a W x H x L problem: level 0's five buffers and the label
// map, then level 1's four message buffers. The rest of levels 1 to 3 (level
// 1's data costs, levels 2 and 3, the boundary maps of levels 1 to 3 when
// withBoundMaps) is read and written only before level 0's messages are: it
// lies in the place of those messages when it fits there (it does unless the
// image is a few pixels wide or high), else after level 1's messages. Empty
// (bytes = 0) when a size does not fit.
ArenaLayout arenaLayout(std::int64_t W, std::int64_t H, std::int64_t L, bool withBoundMaps);

struct LevelArena {
  std::uint8_t* base = nullptr;
  std::uint64_t bytes = 0;
  // Nothing has been written since the mapping was made: every byte is 0.
  bool untouched = false;
};

// Maps bytes of zeroed memory for the arena; false when the system refuses.
bool mapArena(LevelArena& arena, std::uint64_t bytes);
// Gives the whole arena back; safe on an empty one.
void unmapArena(LevelArena& arena);
// The same, in pieces of whole large pages spread over the worker pool: the
// system frees the pages of separate pieces at once, which on a large arena
// takes a fraction of one unmap's time.
void unmapArenaInPieces(LevelArena& arena);
// Gives back everything from byte keepBytes on (rounded up to a page).
void shrinkArena(LevelArena& arena, std::uint64_t keepBytes);
// Touches every page once, spread over the worker pool, so that the system
// provides the pages now, in parallel, rather than one by one on first use.
// The contents stay zero. Pages wholly inside [skipBegin, skipEnd) (byte
// offsets) are left out: a part that is never used costs nothing.
void faultInArena(const LevelArena& arena, std::uint64_t skipBegin = 0, std::uint64_t skipEnd = 0);

}  // namespace quillmar

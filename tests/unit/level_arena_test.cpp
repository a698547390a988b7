// The arena given back in pieces over the pool: every page of it goes back,
// whatever the thread count, and nothing beside it is touched.
#include "solver/level_arena.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "parallel/worker_pool.h"

namespace quillmar {
namespace {

// Whether the page at address is mapped: mincore fails with ENOMEM on an
// unmapped one.
bool pageMapped(const std::uint8_t* address) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGE_SIZE));
  unsigned char resident = 0;
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) / page * page);
  if (mincore(start, page, &resident) == 0) return true;
  EXPECT_EQ(errno, ENOMEM);
  return false;
}

TEST(LevelArena, UnmappedInPiecesEveryPageGoesBackAndTheNeighboursStay) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // One piece, several pieces with a short last one, and a small arena.
  for (const std::uint64_t bytes : {64 * kMiB, 150 * kMiB + 4096, std::uint64_t{12288}}) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(std::to_string(bytes) + " bytes on " + std::to_string(threads) + " threads");
      const ScopedWorkerCount count(threads);
      // A page mapped right after it, to see that only the arena goes.
      LevelArena arena;
      ASSERT_TRUE(mapArena(arena, bytes));
      faultInArena(arena);
      std::memset(arena.base, 1, 4096);
      const std::uint8_t* base = arena.base;
      const std::uint64_t mapped = arena.bytes;
      void* after = mmap(const_cast<std::uint8_t*>(base) + mapped, 4096, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      unmapArenaInPieces(arena);
      EXPECT_EQ(arena.base, nullptr);
      EXPECT_EQ(arena.bytes, 0u);
      std::uint64_t stillMapped = 0;
      for (std::uint64_t offset = 0; offset < mapped; offset += 4096) stillMapped += pageMapped(base + offset);
      EXPECT_EQ(stillMapped, 0u);
      if (after != MAP_FAILED) {
        EXPECT_TRUE(pageMapped(static_cast<std::uint8_t*>(after)));
        munmap(after, 4096);
      }
    }
  }
}

}  // namespace
}  // namespace quillmar

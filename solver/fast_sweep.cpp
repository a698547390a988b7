#include "solver/fast_sweep.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "parallel/worker_pool.h"
#include "platform/cache_sizes.h"
#include "platform/instruction_sets.h"
#include "solver/fast_sweep_rows.h"
#include "solver/label_decision.h"

namespace quillmar {
namespace {

// Tiles of a pass are a multiple of this wide where they can be: 16 pixels
// of one colour, a full group of the widest path.
constexpr int kColumnStep = 32;

// The most sweeps one pass runs. Longer passes move fewer bytes but leave
// more of the work to the gaps between tiles; of 2, 3, 5 and 10, 10 was
// fastest on every problem measured (bench/README.md).
constexpr int kMostSweepsPerPass = 10;

std::atomic<std::int64_t> chosenCacheBytes{0};

// The cache the tiles of a pass are sized for: what setSweepCacheBytes
// chose, or else a core's own.
std::int64_t tileCacheBytes() {
  const std::int64_t chosen = chosenCacheBytes.load(std::memory_order_relaxed);
  return chosen > 0 ? chosen : coreCacheBytes();
}

using SweepRowsFunction = void (*)(const LevelView&, const SweepRows&, float*);

struct SweepRowsKernel {
  InstructionSet set;
  int lanes;
  SweepRowsFunction rows;
};

// The widest kernel allowed now; chosen once per sweep or pass.
SweepRowsKernel sweepRowsKernel() {
#if defined(__x86_64__)
  if (instructionSetAllowed(InstructionSet::avx512f)) return {InstructionSet::avx512f, 16, sweepRowsAvx512};
  if (instructionSetAllowed(InstructionSet::avx2)) return {InstructionSet::avx2, 8, sweepRowsAvx2};
  if (instructionSetAllowed(InstructionSet::sse2)) return {InstructionSet::sse2, 4, sweepRowsSse2};
#endif
  return {InstructionSet::generic, 4, sweepRowsGeneric};
}

// Scratch of the calling thread, kept for the thread's life and grown only
// when a larger problem comes, so that sweeps allocate nothing. Held through
// a thread key rather than a thread_local with a destructor: registering such
// a destructor takes the dynamic loader's lock, which would stall every
// worker's first sweep while the image module loads.
struct ThreadScratch {
  float* data = nullptr;
  std::int64_t size = 0;
};

void releaseScratch(void* scratch) {
  auto* held = static_cast<ThreadScratch*>(scratch);
  freeFloats(held->data);
  delete held;
}

pthread_key_t scratchKey() {
  static const pthread_key_t key = [] {
    pthread_key_t created;
    if (pthread_key_create(&created, releaseScratch) != 0) std::abort();
    return created;
  }();
  return key;
}

ThreadScratch& heldScratch() {
  auto* held = static_cast<ThreadScratch*>(pthread_getspecific(scratchKey()));
  if (!held) {
    held = new ThreadScratch;
    pthread_setspecific(scratchKey(), held);
  }
  return *held;
}

float* threadScratch(std::int64_t floats) {
  ThreadScratch& held = heldScratch();
  if (floats > held.size) {
    freeFloats(held.data);
    held.data = obtainFloats(floats);
    if (!held.data) std::abort();  // 128 KB at most; nothing sensible is left to do
    held.size = floats;
  }
  return held.data;
}

// Bytes of one row of the level: five vectors per pixel and its boundary
// strength.
std::int64_t rowBytes(const LevelView& level) {
  return static_cast<std::int64_t>(level.width) *
         (5 * static_cast<std::int64_t>(level.labelCount) * 4 + (level.bound ? 4 : 0));
}

}  // namespace

InstructionSet sweepInstructionSet() { return sweepRowsKernel().set; }

void sweepFast(const LevelView& level, int t) {
  const int w = level.width, h = level.height;
  if (w < 1 || h < 1 || level.labelCount < 1) return;
  const SweepRowsKernel kernel = sweepRowsKernel();
  const SweepRowsFunction sweepRows = kernel.rows;
  const std::int64_t scratchFloats = sweepScratchFloats(kernel.lanes, level.labelCount);
  const std::int64_t rowCells = static_cast<std::int64_t>(w) * level.labelCount;
  // Few tasks of many rows: threads then work on distant rows. Neighbouring
  // rows share cache lines (the vectors of both colours interleave), and two
  // threads sweeping adjacent rows side by side would pass them back and
  // forth. Small levels run on the calling thread alone.
  const std::int64_t rowsPerTask = taskGrain(h, rowCells, kSweepCellsPerTask);
  // Rows are independent within a sweep: a pixel reads only the other colour.
  parallelFor(h, rowsPerTask, [&](std::int64_t firstRow, std::int64_t endRow) {
    const SweepRows rows{t, static_cast<int>(firstRow), static_cast<int>(endRow)};
    sweepRows(level, rows, threadScratch(scratchFloats));
  });
}


namespace {

// One range of a pass in one dimension (rows or columns) over the sweeps
// s = 0..count-1 of the pass: either a tile [first, end) whose range
// shrinks by s at each inner edge, or the gap around an inner tile edge at
// `first`, which grows to [first - s, first + s).
struct PassRange {
  int first = 0, end = 0;
  bool gap = false;
  bool atStart = false, atEnd = false;  // the tile touches the level's edge: no shrinking there

  int lowAt(int s) const { return gap ? first - s : atStart ? first : first + s; }
  int highAt(int s) const { return gap ? first + s : atEnd ? end : end - s; }
};

// Tiles of `tile` over [0, size), or the gaps between them. A last tile
// shorter than minimumTile joins the one before it, so that no gap reaches
// past the level's edge.
std::vector<PassRange> passRanges(int size, int tile, int minimumTile, bool gaps) {
  std::vector<PassRange> ranges;
  for (int first = 0; first < size; first += tile) {
    int end = std::min(size, first + tile);
    if (size - end < minimumTile) end = size;
    if (gaps) {
      if (end < size) ranges.push_back(PassRange{end, end, true, false, false});
    } else {
      ranges.push_back(PassRange{first, end, false, first == 0, end == size});
    }
    if (end == size) break;
  }
  return ranges;
}

// The regions of one phase of a pass: every row range with every column
// range.
struct PassBlock {
  const std::vector<PassRange>& rows;
  const std::vector<PassRange>& columns;

  std::int64_t regions() const { return static_cast<std::int64_t>(rows.size()) * columns.size(); }
};

// The tiles of a pass of count sweeps over the level on the given number
// of threads.
struct PassTiles {
  int minimum = 0;  // no tile is smaller, so the gaps of one edge never meet those of the next
  int width = 0, height = 0;
  std::int64_t count = 0;  // how many tiles there are
};

PassTiles passTiles(const LevelView& level, int count, int threads) {
  const int w = level.width, h = level.height;
  PassTiles tiles;
  tiles.minimum = 2 * count + 2;
  // A tile's wavefront holds count + 2 of its rows, of which a step of the
  // wavefront touches a few at a time: a wavefront of one and a half times
  // the cache a core can keep close ran fastest (4 MiB here; 2 and 8 MiB
  // were slower, bench/README.md).
  const std::int64_t pixelBytes = static_cast<std::int64_t>(5 * level.labelCount + 1) * 4;
  const std::int64_t budget = tileCacheBytes() / 2 * 3;
  int width = static_cast<int>(std::min<std::int64_t>(w, budget / (pixelBytes * (count + 2))));
  width = std::max(tiles.minimum, width / kColumnStep * kColumnStep);
  if (width >= w) width = w;
  const int across = (w + width - 1) / width;
  // Enough tile rows that every thread gets a few tiles.
  const int rowsWanted = std::max(1, (kTasksPerThread * threads + across - 1) / across);
  int height = std::max(tiles.minimum, (h + rowsWanted - 1) / rowsWanted);
  if (height >= h) height = h;
  tiles.width = width;
  tiles.height = height;
  tiles.count = static_cast<std::int64_t>(std::max(1, w / width)) * std::max(1, h / height);
  return tiles;
}

}  // namespace

namespace {

// The pass, and with labels the decision after it (see sweepFastPassAndDecide).
void runPass(const LevelView& level, int t, int count, std::uint8_t* labels) {
  const int w = level.width, h = level.height, L = level.labelCount;
  if (count < 1 || w < 1 || h < 1 || L < 1) return;
  auto decideRows = [&](std::int64_t firstRow, std::int64_t endRow, auto columnsOfRow) {
    parallelFor(endRow - firstRow, taskGrain(endRow - firstRow, static_cast<std::int64_t>(w) * L, kCellsPerTask),
                [&](std::int64_t first, std::int64_t end) {
                  for (std::int64_t y = firstRow + first; y < firstRow + end; ++y) columnsOfRow(static_cast<int>(y));
                });
  };
  if (count == 1) {
    sweepFast(level, t);
    if (labels) decideRows(0, h, [&](int y) { decideLabelsInRow(level, labels, y, 0, w); });
    return;
  }
  const SweepRowsKernel kernel = sweepRowsKernel();
  const SweepRowsFunction sweepRows = kernel.rows;
  const std::int64_t scratchFloats = sweepScratchFloats(kernel.lanes, L);

  // Split tiling. Sweep t+s at a pixel needs sweep t+s-1 done at the pixel
  // and its four neighbours, and nothing else. A tile can therefore run all
  // the pass's sweeps by itself if sweep s leaves out s rows and columns at
  // each inner edge: what it needs from outside is never needed there. The
  // parts left out, around each inner edge, form gaps that grow by one per
  // sweep; they run after the tiles, in the same way, from results of the
  // tiles. In two dimensions: tiles, then the gaps between tile columns and
  // those between tile rows (these two touch nothing of each other), then
  // the corners where both meet. The tasks of each phase are independent,
  // so every phase is a plain parallel loop; each tile is small enough to
  // stay in the cache of its core while all the sweeps pass over it.
  const PassTiles tiles = passTiles(level, count, workerCount());
  const int minimumTile = tiles.minimum, tileWidth = tiles.width, tileHeight = tiles.height;

  // A region runs its sweeps as a wavefront down its rows: in step i, sweep
  // s updates row i - s (sweep s-1 has finished rows up to i - s + 1 by
  // then, and no longer reads row i - s).
  // A pixel's messages are written by the sweeps of its row and the rows
  // beside it, and in the later parts of the pass only within count - 1 of
  // an inner tile edge (and one more for the rows the gaps write into): a
  // tile's pixels further in are final once its own wavefront has passed.
  const int decidedMargin = count + 1;
  auto decidedLow = [&](const PassRange& range) { return range.atStart ? range.first : range.first + decidedMargin; };
  auto decidedHigh = [&](const PassRange& range) { return range.atEnd ? range.end : range.end - decidedMargin; };
  auto runRegion = [&](const PassRange& rows, const PassRange& columns, float* scratch) {
    // Sweep s reaches row r at step r + s: after step r + count no sweep of
    // the region writes into row r any more.
    const bool deciding = labels && !rows.gap && !columns.gap;
    int nextDecided = deciding ? decidedLow(rows) : 0;
    const int endDecided = deciding ? decidedHigh(rows) : 0;
    const int firstDecidedColumn = decidedLow(columns), endDecidedColumn = decidedHigh(columns);
    auto decideUpTo = [&](int endRow) {
      if (firstDecidedColumn >= endDecidedColumn) return;
      for (; nextDecided < endDecided && nextDecided < endRow; ++nextDecided)
        decideLabelsInRow(level, labels, nextDecided, firstDecidedColumn, endDecidedColumn);
    };
    int firstStep = h + count, endStep = 0;
    for (int s = 0; s < count; ++s) {
      if (rows.lowAt(s) < rows.highAt(s)) {
        firstStep = std::min(firstStep, rows.lowAt(s) + s);
        endStep = std::max(endStep, rows.highAt(s) + s);
      }
    }
    for (int step = firstStep; step < endStep; ++step) {
      for (int s = 0; s < count; ++s) {
        const int row = step - s;
        if (row < rows.lowAt(s) || row >= rows.highAt(s)) continue;
        const int firstColumn = columns.lowAt(s), endColumn = columns.highAt(s);
        if (firstColumn >= endColumn) continue;
        sweepRows(level, SweepRows{t + s, row, row + 1, firstColumn, endColumn}, scratch);
      }
      if (deciding) decideUpTo(step - count + 1);
    }
    if (deciding) decideUpTo(h);
  };
  // The regions of a phase's blocks touch nothing of each other: they run in
  // one parallel loop, block after block.
  auto runPhase = [&](std::initializer_list<PassBlock> blocks, std::int64_t cellsEach) {
    std::int64_t regions = 0;
    for (const PassBlock& block : blocks) regions += block.regions();
    if (regions == 0) return;
    const std::int64_t grain = taskGrain(regions, cellsEach, kSweepCellsPerTask) >= regions ? regions : 1;
    parallelFor(regions, grain, [&](std::int64_t first, std::int64_t end) {
      float* scratch = threadScratch(scratchFloats);
      for (std::int64_t region = first; region < end; ++region) {
        std::int64_t at = region;
        for (const PassBlock& block : blocks) {
          if (at < block.regions()) {
            runRegion(block.rows[at / block.columns.size()], block.columns[at % block.columns.size()], scratch);
            break;
          }
          at -= block.regions();
        }
      }
    });
  };
  const std::vector<PassRange> rowTiles = passRanges(h, tileHeight, minimumTile, false),
                               rowGaps = passRanges(h, tileHeight, minimumTile, true);
  const std::vector<PassRange> columnTiles = passRanges(w, tileWidth, minimumTile, false),
                               columnGaps = passRanges(w, tileWidth, minimumTile, true);
  const std::int64_t tileCells = static_cast<std::int64_t>(tileWidth) * tileHeight * L * count;
  const std::int64_t gapCells = static_cast<std::int64_t>(count) * count * L * std::max(tileWidth, tileHeight);
  runPhase({{rowTiles, columnTiles}}, tileCells);
  // Gaps between tile columns and between tile rows, in one loop.
  runPhase({{rowTiles, columnGaps}, {rowGaps, columnTiles}}, gapCells);
  runPhase({{rowGaps, columnGaps}}, static_cast<std::int64_t>(count) * count * count * L);
  if (!labels) return;
  // What the tiles left: every pixel outside their decided parts.
  decideRows(0, h, [&](int y) {
    const PassRange* rowTile = &rowTiles.front();
    for (const PassRange& range : rowTiles)
      if (y >= range.first && y < range.end) rowTile = &range;
    if (y < decidedLow(*rowTile) || y >= decidedHigh(*rowTile)) {
      decideLabelsInRow(level, labels, y, 0, w);
      return;
    }
    for (const PassRange& columns : columnTiles) {
      const int low = decidedLow(columns), high = decidedHigh(columns);
      if (low >= high) {
        decideLabelsInRow(level, labels, y, columns.first, columns.end);
      } else {
        decideLabelsInRow(level, labels, y, columns.first, low);
        decideLabelsInRow(level, labels, y, high, columns.end);
      }
    }
  });
}

}  // namespace

void sweepFastPass(const LevelView& level, int t, int count) { runPass(level, t, count, nullptr); }

void sweepFastPassAndDecide(const LevelView& level, int t, int count, std::uint8_t* labels) {
  runPass(level, t, count, labels);
}

int sweepsPerPass(const LevelView& level, int maxCount) {
  if (maxCount <= 1 || level.width < 1 || level.height < 1) return 1;
  // A level that fits in the cache a core can keep close gains nothing from tiles.
  if (rowBytes(level) * level.height <= tileCacheBytes()) return 1;
  // The longest pass whose tiles still give every thread two of them: a
  // longer pass needs larger tiles, and a small level then has too few.
  const int threads = workerCount();
  for (int count = std::min(maxCount, kMostSweepsPerPass); count >= 2; --count) {
    if (threads == 1 || passTiles(level, count, threads).count >= 2 * threads) return count;
  }
  return 1;
}

void setSweepCacheBytes(std::int64_t bytes) { chosenCacheBytes.store(bytes, std::memory_order_relaxed); }

}  // namespace quillmar

#include "solver/fast_sweep.h"

#include <pthread.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "parallel/worker_pool.h"
#include "solver/fast_sweep_rows.h"

namespace quillmar {
namespace {

// A parallel task of a sweep updates at least this many floats.
constexpr std::int64_t kCellsPerTask = 1 << 14;

// Columns of a wavefront task are split at multiples of this: 16 pixels of
// one colour, a full group of the widest path.
constexpr int kColumnStep = 32;

// The most sweeps one pass runs, and the least: more keeps more rows live
// than any cache holds, fewer saves too little to pay for the extra steps.
constexpr int kMostSweepsPerPass = 16;

std::atomic<std::int64_t> chosenCacheBytes{0};

std::int64_t lastLevelCacheBytes() {
  static const std::int64_t bytes = [] {
    long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
    long best = l3 > 0 ? l3 : l2;
    return best > 0 ? static_cast<std::int64_t>(best) : std::int64_t{8} << 20;
  }();
  return bytes;
}

bool pathRuns(SweepPath path) {
  switch (path) {
    case SweepPath::generic:
      return true;
#if defined(__x86_64__)
    case SweepPath::sse2:
      return true;
    case SweepPath::avx2:
      return __builtin_cpu_supports("avx2");
    case SweepPath::avx512:
      return __builtin_cpu_supports("avx512f");
#else
    default:
      return false;
#endif
  }
  return false;
}

int lanesOf(SweepPath path) {
  switch (path) {
    case SweepPath::avx2:
      return 8;
    case SweepPath::avx512:
      return 16;
    default:
      return 4;
  }
}

using SweepRowsFunction = void (*)(const LevelView&, const SweepRows&, float*);

SweepRowsFunction rowsFunctionOf(SweepPath path) {
  switch (path) {
#if defined(__x86_64__)
    case SweepPath::sse2:
      return sweepRowsSse2;
    case SweepPath::avx2:
      return sweepRowsAvx2;
    case SweepPath::avx512:
      return sweepRowsAvx512;
#endif
    default:
      return sweepRowsGeneric;
  }
}

// Scratch of the calling thread, kept for the thread's life and grown only
// when a larger problem comes, so that sweeps allocate nothing. Held through
// a thread key rather than a thread_local with a destructor: registering such
// a destructor takes the dynamic loader's lock, which would stall every
// worker's first sweep while the image module loads.
struct ThreadScratch {
  float* data = nullptr;
  std::int64_t size = 0;
  // The wavefront's record of finished tasks (see sweepFastPassWith): a task
  // is done in the current pass when its entry equals pass.
  std::atomic<std::uint32_t>* finished = nullptr;
  std::int64_t finishedSize = 0;
  std::uint32_t pass = 0;
};

void releaseScratch(void* scratch) {
  auto* held = static_cast<ThreadScratch*>(scratch);
  freeFloats(held->data);
  delete[] held->finished;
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
    if (!held.data) std::abort();  // 80 KB at most; nothing sensible is left to do
    held.size = floats;
  }
  return held.data;
}

// The calling thread's task record for a new pass of `tasks` tasks, all not
// finished, and the pass number that marks a finished task. Grown only when
// a larger pass comes; a new pass number makes clearing unnecessary.
std::atomic<std::uint32_t>* passRecord(std::int64_t tasks, std::uint32_t& pass) {
  ThreadScratch& held = heldScratch();
  if (tasks > held.finishedSize) {
    delete[] held.finished;
    held.finished = new std::atomic<std::uint32_t>[static_cast<std::size_t>(tasks)];
    held.finishedSize = tasks;
    for (std::int64_t i = 0; i < tasks; ++i) held.finished[i].store(0, std::memory_order_relaxed);
    held.pass = 0;
  }
  if (++held.pass == 0) {  // wrapped: old marks could look current
    for (std::int64_t i = 0; i < held.finishedSize; ++i) held.finished[i].store(0, std::memory_order_relaxed);
    held.pass = 1;
  }
  pass = held.pass;
  return held.finished;
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Bytes of one row of the level: five vectors per pixel and its boundary
// strength.
std::int64_t rowBytes(const LevelView& level) {
  return static_cast<std::int64_t>(level.width) *
         (5 * static_cast<std::int64_t>(level.labelCount) * 4 + (level.bound ? 4 : 0));
}

}  // namespace

std::vector<SweepPath> availableSweepPaths() {
  std::vector<SweepPath> paths;
  for (SweepPath path : {SweepPath::generic, SweepPath::sse2, SweepPath::avx2, SweepPath::avx512}) {
    if (pathRuns(path)) paths.push_back(path);
  }
  return paths;
}

SweepPath widestSweepPath() {
  static const SweepPath widest = availableSweepPaths().back();
  return widest;
}

const char* sweepPathName(SweepPath path) {
  switch (path) {
    case SweepPath::generic:
      return "generic";
    case SweepPath::sse2:
      return "sse2";
    case SweepPath::avx2:
      return "avx2";
    case SweepPath::avx512:
      return "avx512";
  }
  return "unknown";
}

void sweepFast(const LevelView& level, int t) { sweepFastWith(widestSweepPath(), level, t); }

void sweepFastWith(SweepPath path, const LevelView& level, int t) {
  const int w = level.width, h = level.height;
  if (w < 1 || h < 1 || level.labelCount < 1) return;
  if (!pathRuns(path)) path = widestSweepPath();
  const SweepRowsFunction sweepRows = rowsFunctionOf(path);
  const std::int64_t scratchFloats = sweepScratchFloats(lanesOf(path), level.labelCount);
  const std::int64_t rowCells = static_cast<std::int64_t>(w) * level.labelCount;
  // Few tasks of many rows: threads then work on distant rows. Neighbouring
  // rows share cache lines (the vectors of both colours interleave), and two
  // threads sweeping adjacent rows side by side would pass them back and
  // forth. Small levels run on the calling thread alone.
  const std::int64_t rowsPerTask = taskGrain(h, rowCells, kCellsPerTask);
  // Rows are independent within a sweep: a pixel reads only the other colour.
  parallelFor(h, rowsPerTask, [&](std::int64_t firstRow, std::int64_t endRow) {
    const SweepRows rows{t, static_cast<int>(firstRow), static_cast<int>(endRow)};
    sweepRows(level, rows, threadScratch(scratchFloats));
  });
}


void sweepFastPass(const LevelView& level, int t, int count) {
  sweepFastPassWith(widestSweepPath(), level, t, count);
}

void sweepFastPassWith(SweepPath path, const LevelView& level, int t, int count) {
  const int w = level.width, h = level.height;
  if (count < 1 || w < 1 || h < 1 || level.labelCount < 1) return;
  if (count == 1) {
    sweepFastWith(path, level, t);
    return;
  }
  if (!pathRuns(path)) path = widestSweepPath();
  const SweepRowsFunction sweepRows = rowsFunctionOf(path);
  const std::int64_t scratchFloats = sweepScratchFloats(lanesOf(path), level.labelCount);

  // A task is one piece of columns of one row in one sweep. The wavefront
  // runs sweep t+s on row y in step y + 2s, so each step holds up to count
  // tasks per piece that do not touch each other's inputs; pieces give the
  // threads enough to do side by side. Rows too small to split stay whole.
  const int threads = workerCount();
  const int columnSteps = (w + kColumnStep - 1) / kColumnStep;
  const int piecesWanted = (2 * threads + count - 1) / count;
  const int pieces = std::max(1, std::min(piecesWanted, columnSteps / 2));
  const int pieceColumns = (columnSteps + pieces - 1) / pieces * kColumnStep;
  const int steps = h + 2 * (count - 1);

  // Tasks are numbered step by step, and the pool hands them out in
  // increasing order. A task waits for the tasks of the previous sweep on
  // its row and the rows beside it, in its piece and the pieces beside it:
  // they wrote what it reads, and read what it overwrites. Each of them has
  // a smaller number, so it has been handed out already and never waits on
  // this one; with one thread, every wait is already over.
  struct Task {
    int sweep, piece;
  };
  // Step i holds the sweeps s with 0 <= i - 2s < h, a run of consecutive s;
  // within a step, tasks go by sweep, then piece.
  auto sweepsOf = [&](int step, int& first, int& end) {
    first = std::max(0, (step - h + 2) / 2);
    end = std::min(count, step / 2 + 1);
  };
  // Tasks in the steps before step i: pairs (s, y) with y + 2s < i.
  auto tasksBefore = [&](int step) {
    std::int64_t rows = 0;
    for (int sweep = 0; sweep < count; ++sweep) rows += std::clamp(step - 2 * sweep, 0, h);
    return rows * pieces;
  };
  const std::int64_t total = tasksBefore(steps);
  std::uint32_t pass = 0;
  std::atomic<std::uint32_t>* finished = passRecord(static_cast<std::int64_t>(count) * h * pieces, pass);
  auto slot = [&](int sweep, int row, int piece) {
    return (static_cast<std::int64_t>(sweep) * h + row) * pieces + piece;
  };

  // A pass too small to keep every thread busy runs on the calling thread,
  // as a plain sweep of that size would.
  const std::int64_t taskCells = static_cast<std::int64_t>(std::min(pieceColumns, w)) * level.labelCount;
  const std::int64_t grain = taskGrain(total, taskCells, kCellsPerTask) >= total ? total : 1;
  parallelFor(total, grain, [&](std::int64_t firstTask, std::int64_t endTask) {
    float* scratch = threadScratch(scratchFloats);
    for (std::int64_t number = firstTask; number < endTask; ++number) {
      // The step of the task: the last one that begins at or before it.
      int low = 0, high = steps - 1;
      while (low < high) {
        const int middle = (low + high + 1) / 2;
        if (tasksBefore(middle) <= number) low = middle; else high = middle - 1;
      }
      const int step = low;
      int first, end;
      sweepsOf(step, first, end);
      const std::int64_t within = number - tasksBefore(step);
      const Task task{first + static_cast<int>(within / pieces), static_cast<int>(within % pieces)};
      const int row = step - 2 * task.sweep;
      if (task.sweep > 0) {
        for (int y = std::max(0, row - 1); y <= std::min(h - 1, row + 1); ++y) {
          for (int p = std::max(0, task.piece - 1); p <= std::min(pieces - 1, task.piece + 1); ++p) {
            const std::atomic<std::uint32_t>& mark = finished[slot(task.sweep - 1, y, p)];
            for (int spin = 0; mark.load(std::memory_order_acquire) != pass; ++spin) {
              cpuRelax();
              if ((spin & 1023) == 1023) sched_yield();  // its thread may have lost its core
            }
          }
        }
      }
      const SweepRows rows{t + task.sweep, row, row + 1, task.piece * pieceColumns,
                           (task.piece + 1) * pieceColumns};
      sweepRows(level, rows, scratch);
      finished[slot(task.sweep, row, task.piece)].store(pass, std::memory_order_release);
    }
  });
}

int sweepsPerPass(const LevelView& level, int maxCount) {
  if (maxCount <= 1 || level.width < 1 || level.height < 1) return 1;
  const std::int64_t row = rowBytes(level);
  const std::int64_t chosen = chosenCacheBytes.load(std::memory_order_relaxed);
  const std::int64_t budget = (chosen > 0 ? chosen : lastLevelCacheBytes()) / 2;
  if (row * level.height <= budget) return 1;
  // The wavefront of k sweeps spans 2k + 2 rows.
  const std::int64_t fits = (budget / row - 2) / 2;
  if (fits < 2) return 1;
  return static_cast<int>(std::min<std::int64_t>({fits, kMostSweepsPerPass, maxCount}));
}


void setSweepCacheBytes(std::int64_t bytes) { chosenCacheBytes.store(bytes, std::memory_order_relaxed); }

}  // namespace quillmar

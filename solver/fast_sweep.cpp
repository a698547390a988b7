#include "solver/fast_sweep.h"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>

#include "parallel/worker_pool.h"
#include "solver/fast_sweep_rows.h"

namespace quillmar {
namespace {

// A parallel task of a sweep updates at least this many floats.
constexpr std::int64_t kCellsPerTask = 1 << 14;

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

float* threadScratch(std::int64_t floats) {
  auto* held = static_cast<ThreadScratch*>(pthread_getspecific(scratchKey()));
  if (!held) {
    held = new ThreadScratch;
    pthread_setspecific(scratchKey(), held);
  }
  if (floats > held->size) {
    freeFloats(held->data);
    held->data = obtainFloats(floats);
    if (!held->data) std::abort();  // 80 KB at most; nothing sensible is left to do
    held->size = floats;
  }
  return held->data;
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

}  // namespace quillmar

#include "solver/compact_solver.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "parallel/worker_pool.h"
#include "solver/belief_solver.h"
#include "solver/level_plan.h"

namespace quillmar {
namespace {

using RowsFunction = void (*)(const CompactLevel&, int, int, int);

struct CompactKernels {
  InstructionSet set;  // the sweep's
  RowsFunction rows;
  bool bestAvx2;  // the labels decided by compactBestAvx2
};

// The widest kernels allowed now; chosen once per solve. The AVX-512 sweep
// needs AVX-512BW besides the foundation, and AVX-512 processors have AVX2.
CompactKernels compactKernels() {
#if defined(__x86_64__)
  if (instructionSetAllowed(InstructionSet::avx512)) return {InstructionSet::avx512, compactRowsAvx512, true};
  if (instructionSetAllowed(InstructionSet::avx2)) return {InstructionSet::avx2, compactRowsAvx2, true};
  if (instructionSetAllowed(InstructionSet::sse2)) return {InstructionSet::sse2, compactRowsSse2, false};
#endif
  return {InstructionSet::generic, compactRowsGeneric, false};
}

// Overflow-checked sizes.
bool addTo(std::uint64_t& total, std::uint64_t a, std::uint64_t b) {
  if (b != 0 && a > UINT64_MAX / b) return false;
  if (total > UINT64_MAX - a * b) return false;
  total += a * b;
  return true;
}

void levelSizes(int width, int height, int* w, int* h) {
  const LevelPlan plan = planLevels(width, height, SweepSchedule{});
  std::copy(plan.width, plan.width + kCompactLevels, w);
  std::copy(plan.height, plan.height + kCompactLevels, h);
}

CompactLevel levelView(CompactWorkspace& ws, int l, const CompactSmoothness& smoothness) {
  CompactLevel level;
  level.width = ws.levelWidth[l];
  level.height = ws.levelHeight[l];
  level.labels = ws.labels;
  level.half = ws.levelHalf[l];
  const std::size_t L = static_cast<std::size_t>(ws.labels);
  if (l == 0) {
    level.cost8 = ws.cost8.data.get();
  } else {
    level.cost16 = ws.cost16.data.get() + (ws.lineOffset[l] - ws.lineOffset[1]) * L;
  }
  for (int kind = 0; kind < 4; ++kind) level.messages[kind] = ws.messages[kind].data.get() + ws.lineOffset[l] * L;
  if (ws.withBounds) level.weights = ws.weights.data.get() + ws.lineOffset[l];
  level.slope = smoothness.slope;
  level.jump = smoothness.jump;
  level.kind = smoothness.kind;
  return level;
}

// Where column x of a line lies.
inline std::size_t column(int x, int half) { return (x & 1) * static_cast<std::size_t>(half) + (x >> 1); }

// Parallel over rows; each task does at least minBytes, by default a few
// hundred thousand.
void forRows(int rows, std::int64_t bytesPerRow, const std::function<void(int, int)>& body,
             std::int64_t minBytes = 1 << 18) {
  parallelFor(rows, taskGrain(rows, std::max<std::int64_t>(bytesPerRow, 1), minBytes),
              [&](std::int64_t begin, std::int64_t end) { body(static_cast<int>(begin), static_cast<int>(end)); });
}

// Coarse level l's costs: each parent the sum of its up to four children.
// Parent px has the children 2px (column px of the even half) and 2px + 1
// (column px of the odd half, when the child row has it).
template <class Child>
void sumChildren(const CompactWorkspace& ws, int l, const Child* child, std::int16_t* parent) {
  const int L = ws.labels;
  const int pw = ws.levelWidth[l], ph = ws.levelHeight[l], cw = ws.levelWidth[l - 1], ch = ws.levelHeight[l - 1];
  const int phalf = ws.levelHalf[l], chalf = ws.levelHalf[l - 1];
  const std::size_t pline = 2 * static_cast<std::size_t>(phalf), cline = 2 * static_cast<std::size_t>(chalf);
  const int pairs = cw / 2;  // parents with two children in a row
  const int evens = (pw + 1) / 2, odds = pw / 2;
  // Tasks of 16 kB and more: the helpers are awake between the sweeps, and
  // with more the small levels' sums ran on one thread (Tsukuba's third
  // level, 36 rows of 12 kB).
  forRows(
      ph, static_cast<std::int64_t>(pw) * L * 8,
      [&](int y0, int y1) {
    // Sums of at most 64 costs of kCompactMaxCost fit 16 bits, so the
    // loops run in 16-bit lanes.
    std::vector<std::int16_t> sums(static_cast<std::size_t>(pw));
    for (int py = y0; py < y1; ++py) {
      const bool twoRows = 2 * py + 1 < ch;
      for (int k = 0; k < L; ++k) {
        const Child* even = child + (static_cast<std::size_t>(2 * py) * L + k) * cline;
        const Child* odd = even + chalf;
        if (twoRows) {
          const Child* evenBelow = even + static_cast<std::size_t>(L) * cline;
          const Child* oddBelow = evenBelow + chalf;
          for (int px = 0; px < pairs; ++px)
            sums[px] = static_cast<std::int16_t>(even[px] + odd[px] + evenBelow[px] + oddBelow[px]);
          if (pairs < pw) sums[pairs] = static_cast<std::int16_t>(even[pairs] + evenBelow[pairs]);
        } else {
          for (int px = 0; px < pairs; ++px) sums[px] = static_cast<std::int16_t>(even[px] + odd[px]);
          if (pairs < pw) sums[pairs] = static_cast<std::int16_t>(even[pairs]);
        }
        std::int16_t* out = parent + (static_cast<std::size_t>(py) * L + k) * pline;
        for (int i = 0; i < evens; ++i) out[i] = sums[2 * i];
        for (int i = 0; i < odds; ++i) out[phalf + i] = sums[2 * i + 1];
      }
    }
      },
      1 << 14);
}

void buildCoarseCosts(CompactWorkspace& ws) {
  const std::size_t L = static_cast<std::size_t>(ws.labels);
  for (int l = 1; l < kCompactLevels; ++l) {
    std::int16_t* parent = ws.cost16.data.get() + (ws.lineOffset[l] - ws.lineOffset[1]) * L;
    if (l == 1) {
      sumChildren(ws, l, ws.cost8.data.get(), parent);
    } else {
      sumChildren(ws, l, ws.cost16.data.get() + (ws.lineOffset[l - 1] - ws.lineOffset[1]) * L, parent);
    }
  }
}

// Strengths per level (a parent the largest of its children, never below
// 0), as fixed-point weights, one line per row.
void buildWeights(CompactWorkspace& ws, const float* bounds) {
  float* strengths = ws.strengths.data.get();
  const float* child = bounds;
  int childWidth = ws.width;
  for (int l = 0; l < kCompactLevels; ++l) {
    const int w = ws.levelWidth[l], h = ws.levelHeight[l], half = ws.levelHalf[l];
    float* own = nullptr;
    if (l > 0) {
      own = strengths;
      strengths += static_cast<std::size_t>(w) * h;
    }
    const float* from = child;
    const int fromWidth = childWidth, fromHeight = l > 0 ? ws.levelHeight[l - 1] : 0;
    std::uint16_t* out = ws.weights.data.get() + ws.lineOffset[l];
    // Rows in parallel: each parent row reads its own two child rows. A row
    // touches about 24 bytes per pixel; tasks of a few ten thousand bytes,
    // since a loop that cannot give every thread its minimum runs on one.
    parallelFor(h, taskGrain(h, static_cast<std::int64_t>(w) * 24, 1 << 15), [&](std::int64_t y0, std::int64_t y1) {
      for (int y = static_cast<int>(y0); y < y1; ++y) {
        const float* strength = from + static_cast<std::size_t>(y) * w;
        if (own) {
          // Each parent in one go, where updating it once per child made
          // every child wait for the store of the one before (Teddy's
          // weights took 0.7 ms of a call on 15 threads). A child that is
          // NaN or not above the parent so far leaves it: the largest of 0
          // and the children that are numbers, whatever their order.
          float* parent = own + static_cast<std::size_t>(y) * w;
          const float* top = from + static_cast<std::size_t>(2 * y) * fromWidth;
          const float* below = 2 * y + 1 < fromHeight ? top + fromWidth : nullptr;
          const auto larger = [](float p, float s) { return s > p ? s : p; };
          const int pairs = fromWidth / 2;
          for (int x = 0; x < pairs; ++x) {
            float p = larger(larger(0.0f, top[2 * x]), top[2 * x + 1]);
            if (below) p = larger(larger(p, below[2 * x]), below[2 * x + 1]);
            parent[x] = p;
          }
          if (pairs < w) {  // an odd width's last parent has one child per row
            float p = larger(0.0f, top[2 * pairs]);
            if (below) p = larger(p, below[2 * pairs]);
            parent[pairs] = p;
          }
          strength = parent;
        }
        std::uint16_t* line = out + static_cast<std::size_t>(y) * 2 * half;
        for (int i = 0; 2 * i < w; ++i) line[i] = static_cast<std::uint16_t>(compactWeight(strength[2 * i]));
        for (int i = 0; 2 * i + 1 < w; ++i)
          line[half + i] = static_cast<std::uint16_t>(compactWeight(strength[2 * i + 1]));
      }
    });
    if (own) child = own;
    childWidth = w;
  }
}

// out[0, n) = a[0], b[0], a[1], b[1], ...
void interleave(std::uint8_t* __restrict out, const std::uint8_t* __restrict a, const std::uint8_t* __restrict b,
                int n) {
  int i = 0;
#if defined(__SSE2__)
  for (; 2 * i + 32 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(x, y));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(x, y));
  }
#endif
  for (; 2 * i + 1 < n; ++i) {
    out[2 * i] = a[i];
    out[2 * i + 1] = b[i];
  }
  if (n & 1) out[n - 1] = a[n / 2];
}

// Fine pixel x takes parent x / 2: both halves of a fine line, the even
// columns 2j and the odd columns 2j + 1, take parents j = 0, 1, 2, ...,
// which lie alternately in the even and odd halves of the parent line.
// Parent rows [p0, p1) of level l + 1 go to fine rows 2 p and 2 p + 1.
void handDown(CompactWorkspace& ws, int l, int p0, int p1) {
  const int L = ws.labels;
  const int w = ws.levelWidth[l], h = ws.levelHeight[l], half = ws.levelHalf[l], phalf = ws.levelHalf[l + 1];
  const std::size_t line = 2 * static_cast<std::size_t>(half), pline = 2 * static_cast<std::size_t>(phalf);
  const int evens = (w + 1) / 2, odds = w / 2;
  // Both fine rows of a parent row get the same lines: made once, copied.
  for (int kind = 0; kind < 4; ++kind) {
    std::uint8_t* fine = ws.messages[kind].data.get() + ws.lineOffset[l] * L;
    const std::uint8_t* coarse = ws.messages[kind].data.get() + ws.lineOffset[l + 1] * L;
    for (int py = p0; py < p1; ++py) {
      const bool twoRows = 2 * py + 1 < h;
      for (int k = 0; k < L; ++k) {
        std::uint8_t* out = fine + (static_cast<std::size_t>(2 * py) * L + k) * line;
        const std::uint8_t* even = coarse + (static_cast<std::size_t>(py) * L + k) * pline;
        const std::uint8_t* odd = even + phalf;
        interleave(out, even, odd, evens);
        std::memcpy(out + half, out, static_cast<std::size_t>(odds));
        if (twoRows) {
          std::uint8_t* next = out + static_cast<std::size_t>(L) * line;
          std::memcpy(next, out, static_cast<std::size_t>(evens));
          std::memcpy(next + half, out, static_cast<std::size_t>(odds));
        }
      }
    }
  }
}

// Sweeps t0, t0 + 1, ... of a level over rows [lo(k), hi(k)) for sweep
// t0 + k, as a wavefront: sweep t0 + k runs row y right after sweep
// t0 + k - 1 ran row y + 1. Rows outside these ranges must be done with
// already. finish(y0, y1), when given, is called for each row of [f0, f1)
// once the last sweep has run it and its neighbours; ahead(y), when given,
// right before sweep t0 runs row y.
template <class Range>
void wavefront(const CompactLevel& level, RowsFunction rows, int t0, int count, Range range, int f0, int f1,
               const std::function<void(int, int)>* finish, const std::function<void(int)>* ahead = nullptr) {
  int first = level.height, end = 0;  // steps: sweep k runs row step - k
  for (int k = 0; k < count; ++k) {
    const auto [lo, hi] = range(k);
    if (lo < hi) {
      first = std::min(first, lo + k);
      end = std::max(end, hi + k);
    }
  }
  const int h = level.height, last = count - 1;
  for (int step = first; step < end; ++step) {
    for (int k = 0; k < count; ++k) {
      const auto [lo, hi] = range(k);
      const int y = step - k;
      if (y < lo || y >= hi) continue;
      if (ahead && k == 0) (*ahead)(y);
      rows(level, t0 + k, y, y + 1);
      if (finish && k == last) {
        // The last sweep's row y sends into rows y - 1 and y + 1.
        if (y - 1 >= f0 && y - 1 < f1) (*finish)(y - 1, y);
        if (y == h - 1 && y >= f0 && y < f1) (*finish)(y, h);
      }
    }
  }
}

// A level's sweeps, in runs of consecutive sweeps over bands of rows, one
// band per thread. Sweep t may run row y once sweep t - 1 has run rows
// y - 1 to y + 1: row y's senders read what those rows sent them, and
// overwrite the messages those rows read. So in a run a band first takes,
// as a wavefront, what needs none of its neighbours' rows: each sweep one
// row fewer at either inner edge than the one before. Then the wedges left
// between neighbouring bands, each as a wavefront of its own. The bands
// are at least twice the run as tall, so no two of those pieces touch the
// same rows at once; on one thread the one band takes every sweep in one
// wavefront. A row is still in cache when the next sweep comes to it.
//
// handDown, when given, hands parent rows [p0, p1) of the coarser level
// down to this one's rows 2 p0 to 2 p1 - 1. A sweep of row y touches rows
// y - 1 to y + 1, so each band's task hands its rows down just ahead of its
// first sweep, while they are still in cache: the whole level's hand-down
// first wrote some 40 MB on Teddy's full grid, which the sweeps then read
// back. Only the parent rows of the two rows at each inner band edge go
// down before the bands start, since the first sweep of either writes into
// the other, which is the neighbouring band's.
//
// finish, when given, is called for rows [y0, y1) once their messages are
// final, by the task that ran their last sweep, right behind it.
void sweepLevel(const CompactLevel& level, int sweeps, RowsFunction rows,
                const std::function<void(int, int)>& handDown,
                const std::function<void(int, int)>& finish = nullptr) {
  const int h = level.height, parents = (h + 1) / 2;
  const std::int64_t rowWork = static_cast<std::int64_t>(level.width) * level.labels * 5;
  if (sweeps <= 0) {
    // Tasks of 64 kB and more.
    if (handDown) forRows(parents, static_cast<std::int64_t>(level.width) * level.labels * 8, handDown, 1 << 16);
    if (finish) forRows(h, rowWork, finish);
    return;
  }
  // Bands of at least 8 rows and 64 kB. A run hands over between threads
  // twice, which costs a few microseconds now that the helpers spin between
  // loops; bands tall enough for one run to take every sweep (2 * sweeps + 2
  // rows) left 7 of 15 threads idle on Teddy's 225 x 188 level, whose band
  // and wedge of ten sweeps then took an eighth of the level each.
  const std::int64_t minRows = std::max<std::int64_t>(8, ((1 << 16) + rowWork - 1) / rowWork);
  const int bands = static_cast<int>(std::clamp<std::int64_t>(h / minRows, 1, workerCount()));
  const auto bandStart = [&](int b) { return static_cast<int>(static_cast<std::int64_t>(b) * h / bands); };
  const int shortest = h / bands;
  const int run = bands == 1 ? sweeps : std::clamp((shortest - 2) / 2, 1, sweeps);
  const std::function<void(int, int)>* const finishing = finish ? &finish : nullptr;
  // Only as many threads as there are bands take part: the others would
  // still have to wake and report to every loop that has nothing for them.
  ScopedWorkerCount threads(bands);
  if (handDown && bands > 1) {
    parallelFor(bands - 1, 1, [&](std::int64_t begin, std::int64_t end) {
      for (int b = static_cast<int>(begin) + 1; b <= end; ++b) {
        const int edge = bandStart(b);
        handDown((edge - 1) / 2, edge / 2 + 1);  // rows edge - 1 and edge
      }
    });
  }
  for (int t0 = 0; t0 < sweeps; t0 += run) {
    const int count = std::min(run, sweeps - t0);
    const bool lastRun = t0 + count == sweeps;
    const std::function<void(int, int)>* const f = lastRun ? finishing : nullptr;
    const int inset = count - 1;  // rows the last sweep of the run leaves at an inner edge
    parallelFor(bands, 1, [&](std::int64_t begin, std::int64_t end) {
      for (int b = static_cast<int>(begin); b < end; ++b) {
        const int a = bandStart(b), z = bandStart(b + 1);
        const bool top = b == 0, bottom = b == bands - 1;
        const auto range = [&](int k) { return std::pair<int, int>{top ? 0 : a + k, bottom ? h : z - k}; };
        // Rows whose neighbours the last sweep also ran here.
        const int f0 = top ? 0 : a + inset + 1, f1 = bottom ? h : z - inset - 1;
        if (!handDown || t0 > 0) {
          wavefront(level, rows, t0, count, range, f0, f1, f);
          continue;
        }
        // The parent rows left between the edges' (rows a - 1, a and
        // z - 1, z), each before the first sweep reaches a row of it.
        int next = top ? 0 : a / 2 + 1;
        const int stop = bottom ? parents : (z - 1) / 2;
        const std::function<void(int)> ahead = [&](int y) {
          const int upTo = std::min(stop, (y + 1) / 2 + 1);  // through the parent of row y + 1
          if (next < upTo) handDown(next, upTo);
          next = std::max(next, upTo);
        };
        wavefront(level, rows, t0, count, range, f0, f1, f, &ahead);
      }
    });
    if (bands == 1) continue;
    parallelFor(bands - 1, 1, [&](std::int64_t begin, std::int64_t end) {
      for (int b = static_cast<int>(begin) + 1; b <= end; ++b) {
        const int edge = bandStart(b);
        const auto range = [&](int k) { return std::pair<int, int>{std::max(edge - k, 0), std::min(edge + k, h)}; };
        wavefront(level, rows, t0, count, range, 0, 0, nullptr);
        // The rows about the edge, final now.
        if (f) (*f)(std::max(edge - inset - 1, 0), std::min(edge + inset + 1, h));
      }
    });
  }
}

// best[c] for the columns of one full-grid row, plainly: the highest label
// of least belief.
void bestOverLabels(const std::uint8_t* cost, const std::uint8_t* const msg[4], std::size_t row, std::size_t line,
                    int L, int half, std::size_t evens, std::size_t odds, std::vector<std::int16_t>& best,
                    std::vector<std::int16_t>& bestValue) {
  std::fill(best.begin(), best.end(), std::int16_t{0});
  std::fill(bestValue.begin(), bestValue.end(), INT16_MAX);
  // From the highest label down, a strictly smaller belief wins: ties
  // go to the highest label.
  for (int k = L - 1; k >= 0; --k) {
    const std::size_t at = row + static_cast<std::size_t>(k) * line;
    const std::uint8_t *c = cost + at, *m0 = msg[0] + at, *m1 = msg[1] + at, *m2 = msg[2] + at, *m3 = msg[3] + at;
    const auto run = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        const std::int16_t belief = static_cast<std::int16_t>(c[i] + m0[i] + m1[i] + m2[i] + m3[i]);
        const bool less = belief < bestValue[i];
        bestValue[i] = less ? belief : bestValue[i];
        best[i] = less ? static_cast<std::int16_t>(k) : best[i];
      }
    };
    run(0, evens);
    run(static_cast<std::size_t>(half), half + odds);
  }
}

// Rows [y0, y1) of the result, which is sized already. Beliefs at the full
// grid are below 240 + 4 * 255, so 16-bit lanes hold them and the running
// minimum over the labels vectorises (on AVX2 in compactBestAvx2, which
// keeps it in registers, a third of the time of the plain loop on Teddy);
// the beliefs around the winner are then read for each pixel alone.
void decide(const CompactWorkspace& ws, bool withBeliefs, CompactResult& result, int y0, int y1, bool avx2) {
  const int w = ws.width, L = ws.labels, half = ws.levelHalf[0];
  const std::size_t line = 2 * static_cast<std::size_t>(half);
  const std::uint8_t* cost = ws.cost8.data.get();
  const std::uint8_t* msg[4] = {ws.messages[0].data.get(), ws.messages[1].data.get(), ws.messages[2].data.get(),
                                ws.messages[3].data.get()};
  const std::size_t evens = static_cast<std::size_t>(w + 1) / 2, odds = static_cast<std::size_t>(w) / 2;
  std::vector<std::int16_t> best(line), bestValue(line);
  CompactLevel grid;
  grid.width = w;
  grid.labels = L;
  grid.half = half;
  grid.cost8 = cost;
  for (int kind = 0; kind < 4; ++kind) grid.messages[kind] = ws.messages[kind].data.get();
  for (int y = y0; y < y1; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * L * line;
    if (avx2) {
      compactBestAvx2(grid, y, best.data());
    } else {
      bestOverLabels(cost, msg, row, line, L, half, evens, odds, best, bestValue);
    }
    std::uint8_t* labels = result.labels.data() + static_cast<std::size_t>(y) * w;
    for (int x = 0; x < w; ++x) labels[x] = static_cast<std::uint8_t>(best[column(x, half)]);
    if (!withBeliefs) continue;
    float* around = result.around.data() + 3 * static_cast<std::size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const std::size_t c = column(x, half);
      const int winner = best[c];
      for (int k = std::max(winner - 1, 0); k <= std::min(winner + 1, L - 1); ++k) {
        const std::size_t at = row + static_cast<std::size_t>(k) * line + c;
        const int belief = int{cost[at]} + msg[0][at] + msg[1][at] + msg[2][at] + msg[3][at];
        around[3 * static_cast<std::size_t>(x) + (k - winner + 1)] = static_cast<float>(belief);
      }
    }
  }
}

}  // namespace

InstructionSet compactInstructionSet() { return compactKernels().set; }

void MappedBytesDeleter::operator()(void* memory) const {
  LevelArena mapping{static_cast<std::uint8_t*>(memory), bytes, false};
  unmapArena(mapping);
}

int compactHalf(int width) { return ((width + 1) / 2 + kCompactLanes - 1) / kCompactLanes * kCompactLanes + 16; }

int compactWeight(float strength) {
  const float weight = (1.0f - strength) * static_cast<float>(kCompactUnitWeight);
  if (!(weight > 0.0f)) return 0;
  if (weight >= static_cast<float>(kCompactUnitWeight)) return kCompactUnitWeight;
  return static_cast<int>(weight + 0.5f);
}

std::optional<std::uint64_t> compactWorkspaceBytes(int width, int height, int labels, bool withBounds) {
  if (width < 1 || height < 1 || labels < 1 || labels > kMaxLabels) return std::nullopt;
  int w[kCompactLevels], h[kCompactLevels];
  levelSizes(width, height, w, h);
  const std::uint64_t L = static_cast<std::uint64_t>(labels);
  std::uint64_t total = 0;
  bool ok = true;
  for (int l = 0; l < kCompactLevels; ++l) {
    const std::uint64_t lines = static_cast<std::uint64_t>(h[l]) * 2 * static_cast<std::uint64_t>(compactHalf(w[l]));
    ok = ok && addTo(total, lines * 4, L);                // messages, bytes
    ok = ok && addTo(total, lines, l == 0 ? L : 2 * L);   // costs
    if (withBounds) {
      ok = ok && addTo(total, lines, 2);                                                   // weights
      if (l > 0) ok = ok && addTo(total, static_cast<std::uint64_t>(w[l]) * h[l], 4);  // strengths
    }
  }
  if (!ok) return std::nullopt;
  return total;
}

std::uint64_t compactHeldBytes(const CompactWorkspace& ws) {
  std::uint64_t bytes = ws.cost8.size + ws.cost16.size * sizeof(std::int16_t) +
                        ws.weights.size * sizeof(std::uint16_t) + ws.strengths.size * sizeof(float);
  for (const auto& kind : ws.messages) bytes += kind.size;
  return bytes;
}

std::uint8_t* prepareCompact(CompactWorkspace& ws, int width, int height, int labels, bool withBounds) {
  const auto needed = compactWorkspaceBytes(width, height, labels, withBounds);
  if (!needed || !fitsBesideHeld(*needed, compactHeldBytes(ws))) throw std::bad_alloc();
  ws.width = width;
  ws.height = height;
  ws.labels = labels;
  ws.withBounds = withBounds;
  levelSizes(width, height, ws.levelWidth, ws.levelHeight);
  std::size_t offset = 0, coarsePixels = 0;
  for (int l = 0; l < kCompactLevels; ++l) {
    ws.levelHalf[l] = compactHalf(ws.levelWidth[l]);
    ws.levelLine[l] = static_cast<std::size_t>(ws.levelHeight[l]) * 2 * ws.levelHalf[l];
    ws.lineOffset[l] = offset;
    offset += ws.levelLine[l];
    if (l > 0) coarsePixels += static_cast<std::size_t>(ws.levelWidth[l]) * ws.levelHeight[l];
  }
  const std::size_t L = static_cast<std::size_t>(labels);
  const std::size_t coarse = offset - ws.levelLine[0];
  for (auto& kind : ws.messages) kind.reserve(offset * L);
  ws.cost16.reserve(coarse * L);
  if (withBounds) {
    ws.weights.reserve(offset);
    ws.strengths.reserve(coarsePixels);
  }
  return ws.cost8.reserve(ws.levelLine[0] * L);
}

CompactResult solveCompact(CompactWorkspace& ws, const CompactSmoothness& smoothness, const float* bounds,
                           bool withBeliefs) {
  const CompactKernels kernels = compactKernels();
  const RowsFunction rows = kernels.rows;
  const std::size_t L = static_cast<std::size_t>(ws.labels);
  CompactResult result;
  const int top = kCompactLevels - 1;
  const auto build = [&] {
    buildCoarseCosts(ws);
    if (ws.withBounds) buildWeights(ws, bounds);
    result.labels.resize(static_cast<std::size_t>(ws.width) * ws.height);
    if (withBeliefs) result.around.assign(static_cast<std::size_t>(ws.width) * ws.height * 3, kHugeCost);
    // The coarsest level starts from zero; every finer one from the messages
    // handed down, which also carries the zeros of the border messages.
    for (auto& kind : ws.messages) std::memset(kind.data.get() + ws.lineOffset[top] * L, 0, ws.levelLine[top] * L);
    return true;
  };
  // Each level's hand-down runs inside its banded sweeps, each band's rows
  // just ahead of its first sweep (see sweepLevel).
  const auto runLevel = [&](int l, int sweeps) {
    std::function<void(int, int)> handing;
    if (l < top) handing = [&ws, l](int p0, int p1) { handDown(ws, l, p0, p1); };
    if (l > 0) {
      sweepLevel(levelView(ws, l, smoothness), sweeps, rows, handing);
    } else {
      // The labels of each row are decided as soon as its messages are
      // final, while they are still in cache.
      sweepLevel(levelView(ws, l, smoothness), sweeps, rows, handing,
                 [&](int y0, int y1) { decide(ws, withBeliefs, result, y0, y1, kernels.bestAvx2); });
    }
    return true;
  };
  // Decided already, row by row in the full grid's last sweep.
  const auto decided = [] {};
  runCoarseToFine(planLevels(ws.width, ws.height, SweepSchedule{smoothness.sweeps, smoothness.fullGridSweeps}), build,
                  runLevel, decided);
  return result;
}

}  // namespace quillmar

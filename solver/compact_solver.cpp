#include "solver/compact_solver.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "parallel/worker_pool.h"
#include "solver/belief_solver.h"

namespace quillmar {
namespace {

bool pathRuns(CompactPath path) {
  switch (path) {
    case CompactPath::generic:
      return true;
#if defined(__x86_64__)
    case CompactPath::sse2:
      return true;
    case CompactPath::avx2:
      return __builtin_cpu_supports("avx2");
    case CompactPath::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl");
#else
    default:
      return false;
#endif
  }
  return false;
}

using RowsFunction = void (*)(const CompactLevel&, int, int, int);

RowsFunction rowsOf(CompactPath path) {
  if (!pathRuns(path)) path = widestCompactPath();
  switch (path) {
    case CompactPath::sse2:
      return compactRowsSse2;
    case CompactPath::avx2:
      return compactRowsAvx2;
    case CompactPath::avx512:
      return compactRowsAvx512;
    default:
      return compactRowsGeneric;
  }
}

// Overflow-checked sizes.
bool addTo(std::uint64_t& total, std::uint64_t a, std::uint64_t b) {
  if (b != 0 && a > UINT64_MAX / b) return false;
  if (total > UINT64_MAX - a * b) return false;
  total += a * b;
  return true;
}

void levelSizes(int width, int height, int* w, int* h) {
  w[0] = width;
  h[0] = height;
  for (int l = 1; l < kCompactLevels; ++l) {
    w[l] = (w[l - 1] + 1) / 2;
    h[l] = (h[l - 1] + 1) / 2;
  }
}

CompactLevel levelView(CompactWorkspace& ws, int l, const CompactSmoothness& smoothness) {
  CompactLevel level;
  level.width = ws.levelWidth[l];
  level.height = ws.levelHeight[l];
  level.labels = ws.labels;
  level.stride = ws.stride;
  const std::size_t P = static_cast<std::size_t>(ws.stride);
  if (l == 0) {
    level.cost8 = ws.cost8.data.get();
  } else {
    level.cost16 = ws.cost16.data.get() + (ws.pixelOffset[l] - ws.pixelOffset[1]) * P;
  }
  for (int kind = 0; kind < 4; ++kind) level.messages[kind] = ws.messages[kind].data.get() + ws.pixelOffset[l] * P;
  if (ws.withBounds) level.weights = ws.weights.data.get() + ws.pixelOffset[l];
  level.slope = smoothness.slope;
  level.jump = smoothness.jump;
  return level;
}

// Parallel over rows; each task does at least a few hundred thousand bytes.
void forRows(int rows, std::int64_t bytesPerRow, const std::function<void(int, int)>& body) {
  parallelFor(rows, taskGrain(rows, std::max<std::int64_t>(bytesPerRow, 1), 1 << 18),
              [&](std::int64_t begin, std::int64_t end) { body(static_cast<int>(begin), static_cast<int>(end)); });
}

// Coarse level l's costs: each parent the sum of its up to four children.
void buildCoarseCosts(CompactWorkspace& ws) {
  const std::size_t P = static_cast<std::size_t>(ws.stride);
  for (int l = 1; l < kCompactLevels; ++l) {
    const int pw = ws.levelWidth[l], ph = ws.levelHeight[l];
    const int cw = ws.levelWidth[l - 1], ch = ws.levelHeight[l - 1];
    std::int16_t* parent = ws.cost16.data.get() + (ws.pixelOffset[l] - ws.pixelOffset[1]) * P;
    const std::uint8_t* child8 = l == 1 ? ws.cost8.data.get() : nullptr;
    const std::int16_t* child16 = l == 1 ? nullptr : ws.cost16.data.get() + (ws.pixelOffset[l - 1] - ws.pixelOffset[1]) * P;
    forRows(ph, static_cast<std::int64_t>(pw) * P * 8, [&](int y0, int y1) {
      for (int py = y0; py < y1; ++py) {
        for (int px = 0; px < pw; ++px) {
          std::int16_t* out = parent + (static_cast<std::size_t>(py) * pw + px) * P;
          std::fill(out, out + P, std::int16_t{0});
          for (int cy = 2 * py; cy < std::min(2 * py + 2, ch); ++cy) {
            for (int cx = 2 * px; cx < std::min(2 * px + 2, cw); ++cx) {
              const std::size_t at = (static_cast<std::size_t>(cy) * cw + cx) * P;
              if (child8) {
                for (std::size_t k = 0; k < P; ++k) out[k] = static_cast<std::int16_t>(out[k] + child8[at + k]);
              } else {
                for (std::size_t k = 0; k < P; ++k) out[k] = static_cast<std::int16_t>(out[k] + child16[at + k]);
              }
            }
          }
        }
      }
    });
  }
}

// Strengths per level (a parent the largest of its children, never below
// 0), as fixed-point weights.
void buildWeights(CompactWorkspace& ws, const float* bounds) {
  float* strengths = ws.strengths.data.get();
  std::uint16_t* weights = ws.weights.data.get();
  const float* child = bounds;
  for (int l = 0; l < kCompactLevels; ++l) {
    const int w = ws.levelWidth[l], h = ws.levelHeight[l];
    float* own = l == 0 ? nullptr : strengths + (ws.pixelOffset[l] - ws.pixelOffset[1]);
    if (l > 0) {
      const int cw = ws.levelWidth[l - 1], ch = ws.levelHeight[l - 1];
      std::fill(own, own + static_cast<std::size_t>(w) * h, 0.0f);
      for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
          const float s = child[static_cast<std::size_t>(y) * cw + x];
          float& p = own[static_cast<std::size_t>(y / 2) * w + x / 2];
          if (s > p) p = s;
        }
      }
      child = own;
    }
    std::uint16_t* out = weights + ws.pixelOffset[l];
    for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i)
      out[i] = static_cast<std::uint16_t>(compactWeight(child[i]));
  }
}

void handDown(CompactWorkspace& ws, int l) {
  const std::size_t P = static_cast<std::size_t>(ws.stride);
  const int w = ws.levelWidth[l], h = ws.levelHeight[l], pw = ws.levelWidth[l + 1];
  forRows(h, static_cast<std::int64_t>(w) * P * 4, [&](int y0, int y1) {
    for (int kind = 0; kind < 4; ++kind) {
      std::uint8_t* fine = ws.messages[kind].data.get() + ws.pixelOffset[l] * P;
      const std::uint8_t* coarse = ws.messages[kind].data.get() + ws.pixelOffset[l + 1] * P;
      for (int y = y0; y < y1; ++y) {
        for (int x = 0; x < w; ++x) {
          std::memcpy(fine + (static_cast<std::size_t>(y) * w + x) * P,
                      coarse + (static_cast<std::size_t>(y / 2) * pw + x / 2) * P, P);
        }
      }
    }
  });
}

void decide(CompactWorkspace& ws, bool withBeliefs, CompactResult& result) {
  const int w = ws.width, h = ws.height, L = ws.labels;
  const std::size_t P = static_cast<std::size_t>(ws.stride);
  result.labels.resize(static_cast<std::size_t>(w) * h);
  if (withBeliefs) result.around.assign(static_cast<std::size_t>(w) * h * 3, 1e32f);
  const std::uint8_t* cost = ws.cost8.data.get();
  const std::uint8_t* above = ws.messages[0].data.get();
  const std::uint8_t* below = ws.messages[1].data.get();
  const std::uint8_t* left = ws.messages[2].data.get();
  const std::uint8_t* right = ws.messages[3].data.get();
  forRows(h, static_cast<std::int64_t>(w) * P * 5, [&](int y0, int y1) {
    int belief[256];
    for (int y = y0; y < y1; ++y) {
      for (int x = 0; x < w; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * w + x, at = i * P;
        int best = 0, bestValue = INT32_MAX;
        for (int k = L - 1; k >= 0; --k) {
          belief[k] = int{cost[at + k]} + above[at + k] + below[at + k] + left[at + k] + right[at + k];
          if (belief[k] < bestValue) {
            bestValue = belief[k];
            best = k;
          }
        }
        result.labels[i] = static_cast<std::uint8_t>(best);
        if (withBeliefs) {
          for (int d = -1; d <= 1; ++d) {
            const int k = best + d;
            if (k >= 0 && k < L) result.around[3 * i + d + 1] = static_cast<float>(belief[k]);
          }
        }
      }
    }
  });
}

}  // namespace

std::vector<CompactPath> availableCompactPaths() {
  std::vector<CompactPath> paths;
  for (CompactPath p : {CompactPath::generic, CompactPath::sse2, CompactPath::avx2, CompactPath::avx512})
    if (pathRuns(p)) paths.push_back(p);
  return paths;
}

CompactPath widestCompactPath() {
  static const CompactPath widest = availableCompactPaths().back();
  return widest;
}

const char* compactPathName(CompactPath path) {
  switch (path) {
    case CompactPath::sse2:
      return "sse2";
    case CompactPath::avx2:
      return "avx2";
    case CompactPath::avx512:
      return "avx512";
    default:
      return "generic";
  }
}

int compactStride(int labels) { return (labels + 15) / 16 * 16; }

int compactWeight(float strength) {
  const float weight = (1.0f - strength) * static_cast<float>(kCompactUnitWeight);
  if (!(weight > 0.0f)) return 0;
  if (weight >= static_cast<float>(kCompactUnitWeight)) return kCompactUnitWeight;
  return static_cast<int>(weight + 0.5f);
}

std::optional<std::uint64_t> compactWorkspaceBytes(int width, int height, int labels, bool withBounds) {
  if (width < 1 || height < 1 || labels < 1 || labels > 256) return std::nullopt;
  int w[kCompactLevels], h[kCompactLevels];
  levelSizes(width, height, w, h);
  const std::uint64_t P = static_cast<std::uint64_t>(compactStride(labels));
  std::uint64_t total = 0;
  bool ok = true;
  for (int l = 0; l < kCompactLevels; ++l) {
    const std::uint64_t pixels = static_cast<std::uint64_t>(w[l]) * static_cast<std::uint64_t>(h[l]);
    ok = ok && addTo(total, pixels * 4, P);            // messages, bytes
    ok = ok && addTo(total, pixels, l == 0 ? P : 2 * P);  // costs
    if (withBounds) ok = ok && addTo(total, pixels, l == 0 ? 2 : 6);  // weights, and strengths while built
  }
  if (!ok) return std::nullopt;
  return total;
}

std::uint8_t* prepareCompact(CompactWorkspace& ws, int width, int height, int labels, bool withBounds) {
  const auto needed = compactWorkspaceBytes(width, height, labels, withBounds);
  if (!needed || *needed > usableMemoryBytes()) throw std::bad_alloc();
  ws.width = width;
  ws.height = height;
  ws.labels = labels;
  ws.stride = compactStride(labels);
  ws.withBounds = withBounds;
  levelSizes(width, height, ws.levelWidth, ws.levelHeight);
  std::size_t offset = 0;
  for (int l = 0; l < kCompactLevels; ++l) {
    ws.levelPixels[l] = static_cast<std::size_t>(ws.levelWidth[l]) * ws.levelHeight[l];
    ws.pixelOffset[l] = offset;
    offset += ws.levelPixels[l];
  }
  const std::size_t P = static_cast<std::size_t>(ws.stride);
  const std::size_t coarse = offset - ws.levelPixels[0];
  for (auto& kind : ws.messages) kind.reserve(offset * P);
  ws.cost16.reserve(coarse * P);
  if (withBounds) {
    ws.weights.reserve(offset);
    ws.strengths.reserve(coarse);
  }
  return ws.cost8.reserve(ws.levelPixels[0] * P);
}

CompactResult solveCompact(CompactWorkspace& ws, const CompactSmoothness& smoothness, const float* bounds,
                           bool withBeliefs, CompactPath path) {
  const RowsFunction rows = rowsOf(path);
  const std::size_t P = static_cast<std::size_t>(ws.stride);
  buildCoarseCosts(ws);
  if (ws.withBounds) buildWeights(ws, bounds);
  // The coarsest level starts from zero; every finer one from the messages
  // handed down, which also carries the zeros of the border messages.
  const int top = kCompactLevels - 1;
  for (auto& kind : ws.messages) std::memset(kind.data.get() + ws.pixelOffset[top] * P, 0, ws.levelPixels[top] * P);
  for (int l = top; l >= 0; --l) {
    if (l < top) handDown(ws, l);
    const CompactLevel level = levelView(ws, l, smoothness);
    for (int t = 0; t < smoothness.sweeps; ++t) {
      forRows(level.height, static_cast<std::int64_t>(level.width) * level.stride * 5,
              [&](int y0, int y1) { rows(level, t, y0, y1); });
    }
  }
  CompactResult result;
  decide(ws, withBeliefs, result);
  return result;
}

}  // namespace quillmar

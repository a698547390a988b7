#include "stereo/compact_costs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "parallel/worker_pool.h"
#include "stereo/census_row.h"
#include "stereo/window_rows.h"

namespace quillmar {
namespace {

// The one expression every whole cost comes from: the gradient blend (as
// blendGradientCost makes it), then rounding to steps. Both paths below
// build their tables with it.
std::uint8_t compactByte(float cost, bool blendOn, const GradientBlend& blend, int difference, float perCost) {
  if (blendOn) cost = blendedCost(cost, blend, difference);
  return static_cast<std::uint8_t>(std::min(static_cast<int>(cost * perCost + 0.5f), kCompactMaxCost));
}

// The gradient term blends into the blended cost only, and only with a
// share above 0.
bool blendsGradient(const StereoMatcher& matcher, const GradientCostOptions& gradient) {
  return matcher.options.kind == StereoCostKind::adCensus && gradient.share > 0.0f;
}

// Tables larger than this are not worth building (a huge gradient truncation).
constexpr std::size_t kLargestTable = std::size_t{1} << 22;

// The blended cost's clamped table, or an empty one when the matcher's
// codes are not all sums and differing bits (the occlusion prior's leanings).
CompactCostTable clampedTable(const StereoMatcher& matcher, bool blendOn, const GradientBlend& blend, float perCost,
                              bool colour) {
  CompactCostTable table;
  if (matcher.options.kind != StereoCostKind::adCensus || !matcher.background.empty()) return table;
  if (blendOn && blend.steps < 0) return table;
  const int window = matcher.options.censusWindow;
  const int bitCodes = window * window;  // 0..bits differing
  const int sums = 255 * (colour ? 3 : 1) + 1;
  const std::vector<float>& cost = matcher.costOfCode;
  if (cost.size() != static_cast<std::size_t>(sums) * bitCodes) return table;
  const auto at = [&](int sum, int bits) { return cost[static_cast<std::size_t>(sum) * bitCodes + bits]; };
  // The last rows (sums) and columns (bits) that all cost as the final one.
  int sumLimit = sums - 1;
  const auto sameRows = [&](int a, int b) {
    for (int bits = 0; bits < bitCodes; ++bits)
      if (!(at(a, bits) == at(b, bits))) return false;
    return true;
  };
  while (sumLimit > 0 && sameRows(sumLimit - 1, sums - 1)) --sumLimit;
  int bitsLimit = bitCodes - 1;
  const auto sameColumns = [&](int a, int b) {
    for (int sum = 0; sum < sums; ++sum)
      if (!(at(sum, a) == at(sum, b))) return false;
    return true;
  };
  while (bitsLimit > 0 && sameColumns(bitsLimit - 1, bitCodes - 1)) --bitsLimit;
  const int steps = blendOn ? blend.steps : 0;
  const std::size_t size = static_cast<std::size_t>(sumLimit + 1) * (bitsLimit + 1) * (static_cast<std::size_t>(steps) + 1);
  if (size > kLargestTable) return table;
  table.sumLimit = sumLimit;
  table.bitsLimit = bitsLimit;
  table.steps = steps;
  table.bytes.resize(size);
  std::size_t i = 0;
  for (int sum = 0; sum <= sumLimit; ++sum)
    for (int bits = 0; bits <= bitsLimit; ++bits)
      for (int difference = 0; difference <= steps; ++difference)
        table.bytes[i++] = compactByte(at(sum, bits), blendOn, blend, difference, perCost);
  return table;
}

std::uint64_t eightBytes(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void putEightBytes(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

// Reverses a[0..n) in place or, with swapped, a[0..n) and b[0..n) into each
// other (a[k] takes b[n - 1 - k] and b[k] a[n - 1 - k]): eight bytes from
// each end at a time, their order turned by a byte swap; the middle bytes
// one by one.
void reversedRuns(std::uint8_t* a, std::uint8_t* b, std::size_t n, bool swapped) {
  std::size_t i = 0, j = n;
  for (; j - i >= 16; i += 8, j -= 8) {
    const std::uint64_t aFront = eightBytes(a + i), aBack = eightBytes(a + j - 8);
    if (!swapped) {
      putEightBytes(a + i, __builtin_bswap64(aBack));
      putEightBytes(a + j - 8, __builtin_bswap64(aFront));
      continue;
    }
    const std::uint64_t bFront = eightBytes(b + i), bBack = eightBytes(b + j - 8);
    putEightBytes(a + i, __builtin_bswap64(bBack));
    putEightBytes(a + j - 8, __builtin_bswap64(bFront));
    putEightBytes(b + i, __builtin_bswap64(aBack));
    putEightBytes(b + j - 8, __builtin_bswap64(aFront));
  }
  std::reverse(a + i, a + j);
  if (!swapped) return;
  std::reverse(b + i, b + j);
  std::swap_ranges(a + i, a + j, b + i);
}

// Reflects rows y0..y1 - 1 of the pair's costs into the mirrored pair's.
// Mirrored pixel x' is pixel w - 1 - x' of the right view; at disparity
// d = minDisparity + l it matches pixel w - 1 - x' + d of the left view,
// whose cost at the same label compares the same two pixels (match
// w - 1 - x' >= 0 is never clamped). Colour sums, differing census bits
// and gradient differences (a mirrored image's gradient is the negated
// one) are all distances that do not care which view comes first, and
// with them the codes, the tables and the bytes. So for x' >= d the cell
// is the pair's cell w - 1 + d - x' of the same label: line by line, the
// pixels d..w - 1 reversed in place. The cells x' < d match column 0 and
// are written by the caller.
void reflectedLines(std::uint8_t* out, int y0, int y1, int w, int L, int minDisparity, std::size_t line, int half) {
  for (int y = y0; y < y1; ++y) {
    std::uint8_t* rowLines = out + static_cast<std::size_t>(y) * L * line;
    for (int l = 0; l < L; ++l) {
      const long long d = static_cast<long long>(minDisparity) + l;
      if (d >= w - 1) break;  // one pixel at most: nothing moves
      const int first = static_cast<int>(d), last = w - 1;
      std::uint8_t* evens = rowLines + static_cast<std::size_t>(l) * line;
      std::uint8_t* odds = evens + half;
      // The run of even pixels in first..last, and of odd ones, by their
      // place in their half.
      std::uint8_t* evenBegin = evens + (first + 1) / 2;
      std::uint8_t* evenEnd = evens + last / 2 + 1;
      std::uint8_t* oddBegin = odds + first / 2;
      std::uint8_t* oddEnd = odds + (last + 1) / 2;
      // x -> first + last - x keeps the parity when first + last is even;
      // otherwise each half takes the other's (the runs are equally long).
      if ((first + last) % 2 != 0) {
        reversedRuns(evenBegin, oddBegin, static_cast<std::size_t>(evenEnd - evenBegin), true);
      } else {
        reversedRuns(evenBegin, nullptr, static_cast<std::size_t>(evenEnd - evenBegin), false);
        reversedRuns(oddBegin, nullptr, static_cast<std::size_t>(oddEnd - oddBegin), false);
      }
    }
  }
}

// compactCosts, or with mirroredPair only the cells that reflectedLines
// leaves, after it.
void writeCompactCosts(const StereoMatcher& matcher, const GradientCostOptions& gradient, float perCost,
                       const CompactWorkspace& workspace, std::uint8_t* out, bool mirroredPair,
                       CompactCostBuffers& buffers) {
  const StereoCostOptions& costs = matcher.options;
  const int w = matcher.left.grey.width, h = matcher.left.grey.height, L = costs.labelCount;
  const bool blendOn = blendsGradient(matcher, gradient);
  const GradientBlend blend = blendOn ? gradientBlend(costs, gradient) : GradientBlend{};
  std::vector<int>& leftGradient = buffers.leftGradient;
  std::vector<int>& rightGradient = buffers.rightGradient;
  if (blendOn) {
    horizontalGradient(matcher.left.grey, leftGradient);
    horizontalGradient(matcher.right.grey, rightGradient);
  }
  const bool colour = matcher.left.colour.channels == 3 && matcher.right.colour.channels == 3;
  const CompactCostTable table = clampedTable(matcher, blendOn, blend, perCost, colour);
  const std::size_t line = compactIndex(workspace, 0, 0, 1) - compactIndex(workspace, 0, 0, 0);
  const int half = workspace.levelHalf[0];
  const std::size_t rowCells = static_cast<std::size_t>(w) * L;
  if (!table.bytes.empty()) {
    // Mirrored, a row is mostly its lines reversed, a read and a write of
    // each cell, in tasks of 64 kB and more: with the others' few hundred
    // kB Tsukuba's ran on one thread.
    parallelFor(h, mirroredPair ? taskGrain(h, static_cast<std::int64_t>(rowCells) * 2, 1 << 16)
                                : taskGrain(h, static_cast<std::int64_t>(rowCells) * 4, 1 << 18),
                [&](std::int64_t begin, std::int64_t end) {
                  const int* left = blendOn ? leftGradient.data() : nullptr;
                  const int* right = blendOn ? rightGradient.data() : nullptr;
                  // Mirrored, the rows' lines first, then the cells that
                  // match column 0.
                  if (mirroredPair)
                    reflectedLines(out, static_cast<int>(begin), static_cast<int>(end), w, L, costs.minDisparity,
                                   line, half);
                  blendedCompactRows(matcher, static_cast<int>(begin), static_cast<int>(end), colour, table, left,
                                     right, out, line, half, mirroredPair);
                });
    return;
  }
  // Any other code: a byte per code and gradient difference.
  const int steps = blendOn ? blend.steps : 0;
  const std::size_t perCode = static_cast<std::size_t>(steps) + 1;
  std::vector<std::uint8_t> byteOf(matcher.costOfCode.size() * perCode);
  for (std::size_t code = 0; code < matcher.costOfCode.size(); ++code)
    for (int difference = 0; difference <= steps; ++difference)
      byteOf[code * perCode + difference] =
          compactByte(matcher.costOfCode[code], blendOn, blend, difference, perCost);
  parallelFor(h, taskGrain(h, static_cast<std::int64_t>(rowCells) * 16, 1 << 18),
              [&](std::int64_t begin, std::int64_t end) {
    std::vector<unsigned short> codes(rowCells);
    for (int y = static_cast<int>(begin); y < end; ++y) {
      if (mirroredPair) reflectedLines(out, y, y + 1, w, L, costs.minDisparity, line, half);
      stereoCodesRow(matcher, y, codes.data());
      const int* leftRow = blendOn ? leftGradient.data() + static_cast<std::size_t>(y) * w : nullptr;
      const int* rightRow = blendOn ? rightGradient.data() + static_cast<std::size_t>(y) * w : nullptr;
      for (int x = 0; x < w; ++x) {
        const unsigned short* code = codes.data() + static_cast<std::size_t>(x) * L;
        std::uint8_t* cell = out + compactIndex(workspace, x, y, 0);
        // Mirrored, only the labels whose match lies left of column 0.
        const long long firstLabel =
            mirroredPair ? std::max<long long>(static_cast<long long>(x) - costs.minDisparity + 1, 0) : 0;
        for (int l = static_cast<int>(std::min<long long>(firstLabel, L)); l < L; ++l) {
          int difference = 0;
          if (blendOn) {
            const int match = std::max(x - costs.minDisparity - l, 0);
            difference = std::min(std::abs(leftRow[x] - rightRow[match]), steps);
          }
          cell[l * line] = byteOf[code[l] * perCode + difference];
        }
      }
    }
  });
}

}  // namespace

void compactCosts(const StereoMatcher& matcher, const GradientCostOptions& gradient, float perCost,
                  const CompactWorkspace& workspace, std::uint8_t* out, CompactCostBuffers& buffers) {
  writeCompactCosts(matcher, gradient, perCost, workspace, out, false, buffers);
}

void compactMirroredCosts(const StereoMatcher& mirror, const GradientCostOptions& gradient, float perCost,
                          const CompactWorkspace& workspace, std::uint8_t* out, CompactCostBuffers& buffers) {
  writeCompactCosts(mirror, gradient, perCost, workspace, out, true, buffers);
}

namespace {

// The window sums of rows begin..end - 1: per label, the sums of each
// column over the window's rows, kept in the lines' own layout and slid
// down one row at a time (one row added, one taken away, whole labels as
// vector additions); each pixel then adds the window's columns of its
// three labels. Sums of whole numbers: the same in any order.
template <typename Sum>
void costsAroundRows(const CompactWorkspace& ws, int minDisparity, const std::vector<int>& disparity, int window,
                     int begin, int end, float* around) {
  const int r = window / 2, width = ws.width, height = ws.height, labels = ws.labels;
  const int half = ws.levelHalf[0];
  const std::size_t line = 2 * static_cast<std::size_t>(half);
  const std::uint8_t* costs = ws.cost8.data.get();
  const std::size_t n = static_cast<std::size_t>(labels) * line;
  std::vector<Sum> columnsBuffer(n, 0);
  Sum* const columns = columnsBuffer.data();
  const auto add = [&](int y, bool away) {
    addRowToColumns(columns, costs + static_cast<std::size_t>(y) * n, n, away);
  };
  slideWindowRows(begin, end, r, height, add, [&](int y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * width + x;
      const int x0 = std::max(x - r, 0), x1 = std::min(x + r, width - 1);
      for (int step = -1; step <= 1; ++step) {
        const int l = disparity[i] - minDisparity + step;
        if (l < 0 || l >= labels) continue;
        const Sum* column = columns + static_cast<std::size_t>(l) * line;
        std::uint32_t sum = 0;
        for (int xx = x0; xx <= x1; ++xx) sum += column[(xx & 1) * half + (xx >> 1)];
        around[3 * i + step + 1] = static_cast<float>(sum);
      }
    }
  });
}

}  // namespace

void compactCostsAround(const CompactWorkspace& ws, int minDisparity, const std::vector<int>& disparity, int window,
                        std::vector<float>& around, const std::function<void(int, int)>& beforeRows) {
  const int width = ws.width, height = ws.height, labels = ws.labels;
  around.resize(3 * static_cast<std::size_t>(width) * height);  // each task fills its rows first
  const std::int64_t perRow = 2 * static_cast<std::int64_t>(labels) * 2 * ws.levelHalf[0] + 3 * width * window;
  // A column's sum of window rows fits 16 bits for any sensible window.
  const bool narrow = static_cast<std::int64_t>(kCompactMaxCost) * window <= 65535;
  parallelFor(height, taskGrain(height, perRow, 1 << 18), [&](std::int64_t begin, std::int64_t end) {
    if (beforeRows) beforeRows(static_cast<int>(begin), static_cast<int>(end));
    std::fill(around.begin() + 3 * begin * width, around.begin() + 3 * end * width, 1e32f);
    if (narrow) {
      costsAroundRows<std::uint16_t>(ws, minDisparity, disparity, window, static_cast<int>(begin),
                                     static_cast<int>(end), around.data());
    } else {
      costsAroundRows<std::uint32_t>(ws, minDisparity, disparity, window, static_cast<int>(begin),
                                     static_cast<int>(end), around.data());
    }
  });
}

}  // namespace quillmar

/*
 * Turns a matcher's stereo costs into one byte per pixel and label, laid out as the caller's
 * workspace says. compactCosts first asks clampedTable for a table over colour or grey sum,
 * differing census bits and gradient difference, and hands it to the row kernels. If that table
 * comes back empty, it looks up each pixel's codes in a plainer table instead. Both ways fill rows
 * in parallel and only read the tables and gradients they share. compactCostsAround reads such
 * bytes back and sums them over windows.
 */
#include "pipeline/compact_costs.h"

#include <algorithm>
#include <cstdlib>

#include "parallel/worker_pool.h"
#include "pipeline/census_row.h"

namespace quillmar {
namespace {

// The one expression every whole cost comes from: the gradient blend, then
// rounding to steps. Both paths below build their tables with it.
std::uint8_t compactByte(float cost, bool blend, float keep, float perStep, int difference, float perCost) {
  // With keep 0.75 and perStep 1.25, a cost of 20 at difference 4 becomes 15 + 5 = 20. The callers
  // pass differences already limited to the blend's steps.
  if (blend) cost = keep * cost + perStep * static_cast<float>(difference);
  // Adding a half before the cast rounds to the nearest step: 24.6 becomes 25. The cap is applied
  // while the value is still an int, as a larger one would wrap in the byte.
  return static_cast<std::uint8_t>(std::min(static_cast<int>(cost * perCost + 0.5f), kCompactMaxCost));
}

struct GradientBlend {
  bool on = false;
  float keep = 1.0f;
  float perStep = 0.0f;
  int steps = 0;
};

// Off unless the cost is adCensus and the share positive; the early return then leaves steps at 0,
// so tables hold one entry per code. perStep is scaled so that a difference of the full truncation
// adds share times the largest cost, which keeps the blend on the same scale as the cost it
// replaces.
GradientBlend gradientBlend(const StereoMatcher& matcher, const GradientCostOptions& gradient) {
  GradientBlend blend;
  blend.on = matcher.options.kind == StereoCostKind::adCensus && gradient.share > 0.0f;
  if (!blend.on) return blend;
  blend.keep = 1.0f - gradient.share;
  blend.perStep = gradient.share * largestStereoCost(matcher.options) / gradient.truncate;
  blend.steps = static_cast<int>(gradient.truncate);
  return blend;
}

// Tables larger than this are not worth building (a huge gradient truncation).
constexpr std::size_t kLargestTable = std::size_t{1} << 22;

// The blended cost's clamped table, or an empty one when the matcher's
// codes are not all sums and differing bits (the occlusion prior's leanings).
CompactCostTable clampedTable(const StereoMatcher& matcher, const GradientBlend& blend, float perCost, bool colour) {
  CompactCostTable table;
  if (matcher.options.kind != StereoCostKind::adCensus || !matcher.background.empty()) return table;
  if (blend.on && blend.steps < 0) return table;
  const int window = matcher.options.censusWindow;
  const int bitCodes = window * window;  // 0..bits differing
  const int sums = 255 * (colour ? 3 : 1) + 1;
  const std::vector<float>& cost = matcher.costOfCode;
  // The lookup below trusts this layout: sums as rows, bit counts as columns. A grey matcher with
  // window 5 needs 256 * 25 = 6400 entries; any other size goes to the fallback.
  if (cost.size() != static_cast<std::size_t>(sums) * bitCodes) return table;
  const auto at = [&](int sum, int bits) { return cost[static_cast<std::size_t>(sum) * bitCodes + bits]; };
  // The last rows (sums) and columns (bits) that all cost as the final one.
  int sumLimit = sums - 1;
  // Rows are compared exactly with the final one, so clamping a sum to the limit cannot change its
  // cost. If sums 200 to 255 all cost the same and 199 does not, the limit walks down from 255 and
  // stops at 200.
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
  const int steps = blend.on ? blend.steps : 0;
  const std::size_t size = static_cast<std::size_t>(sumLimit + 1) * (bitsLimit + 1) * (static_cast<std::size_t>(steps) + 1);
  if (size > kLargestTable) return table;
  table.sumLimit = sumLimit;
  table.bitsLimit = bitsLimit;
  table.steps = steps;
  table.bytes.resize(size);
  // Difference runs fastest, then bits, then sum, which is the order the row kernels index by.
  // With bitsLimit 24 and steps 8 the strides are 225 and 9, so sum 2, bits 3, difference 4 is
  // entry 450 + 27 + 4 = 481.
  std::size_t i = 0;
  for (int sum = 0; sum <= sumLimit; ++sum)
    for (int bits = 0; bits <= bitsLimit; ++bits)
      for (int difference = 0; difference <= steps; ++difference)
        table.bytes[i++] = compactByte(at(sum, bits), blend.on, blend.keep, blend.perStep, difference, perCost);
  return table;
}

}  // namespace

void compactCosts(const StereoMatcher& matcher, const GradientCostOptions& gradient, float perCost,
                  const CompactWorkspace& workspace, std::uint8_t* out) {
  const StereoCostOptions& costs = matcher.options;
  const int w = matcher.left.grey.width, h = matcher.left.grey.height, L = costs.labelCount;
  const GradientBlend blend = gradientBlend(matcher, gradient);
  std::vector<int> leftGradient, rightGradient;
  if (blend.on) {
    leftGradient = horizontalGradient(matcher.left.grey);
    rightGradient = horizontalGradient(matcher.right.grey);
  }
  const bool colour = matcher.left.colour.channels == 3 && matcher.right.colour.channels == 3;
  const CompactCostTable table = clampedTable(matcher, blend, perCost, colour);
  // Bytes from one label of a pixel to its next, taken from compactIndex so that the layout is
  // defined in one place.
  const std::size_t line = compactIndex(workspace, 0, 0, 1) - compactIndex(workspace, 0, 0, 0);
  // The row kernels put even pixels at the start of a label's line and odd ones half bytes further
  // on: pixel 6 goes to entry 3, pixel 7 to half + 3.
  const int half = workspace.levelHalf[0];
  const std::size_t rowCells = static_cast<std::size_t>(w) * L;
  if (!table.bytes.empty()) {
    const CensusPath path = fastestCensusPath();
    parallelFor(h, taskGrain(h, static_cast<std::int64_t>(rowCells) * 4, 1 << 18),
                [&](std::int64_t begin, std::int64_t end) {
                  // A null gradient pointer is what makes the kernels leave the gradient out.
                  blendedCompactRows(path, matcher, static_cast<int>(begin), static_cast<int>(end), colour, table,
                                     blend.on ? leftGradient.data() : nullptr,
                                     blend.on ? rightGradient.data() : nullptr, out, line, half);
                });
    return;
  }
  // Any other code: a byte per code and gradient difference.
  const int steps = blend.on ? blend.steps : 0;
  // Differences run from 0 to steps inclusive. With steps 8 each code owns 9 bytes, and code 100
  // at difference 4 is byte 904.
  const std::size_t perCode = static_cast<std::size_t>(steps) + 1;
  std::vector<std::uint8_t> byteOf(matcher.costOfCode.size() * perCode);
  for (std::size_t code = 0; code < matcher.costOfCode.size(); ++code)
    for (int difference = 0; difference <= steps; ++difference)
      byteOf[code * perCode + difference] =
          compactByte(matcher.costOfCode[code], blend.on, blend.keep, blend.perStep, difference, perCost);
  parallelFor(h, taskGrain(h, static_cast<std::int64_t>(rowCells) * 16, 1 << 18),
              [&](std::int64_t begin, std::int64_t end) {
    // Each task has its own row of codes, so tasks share no scratch memory.
    std::vector<unsigned short> codes(rowCells);
    for (int y = static_cast<int>(begin); y < end; ++y) {
      stereoCodesRow(matcher, y, codes.data());
      const int* leftRow = blend.on ? leftGradient.data() + static_cast<std::size_t>(y) * w : nullptr;
      const int* rightRow = blend.on ? rightGradient.data() + static_cast<std::size_t>(y) * w : nullptr;
      for (int x = 0; x < w; ++x) {
        const unsigned short* code = codes.data() + static_cast<std::size_t>(x) * L;
        std::uint8_t* cell = out + compactIndex(workspace, x, y, 0);
        for (int l = 0; l < L; ++l) {
          int difference = 0;
          if (blend.on) {
            // Matches left of the image fall back to column 0, so leftmost pixels still get a
            // gradient difference for every label.
            const int match = std::max(x - costs.minDisparity - l, 0);
            difference = std::min(std::abs(leftRow[x] - rightRow[match]), steps);
          }
          cell[l * line] = byteOf[code[l] * perCode + difference];
        }
      }
    }
  });
}

// Straight window sums of the three labels each pixel needs (a summed-area
// table per label would pass over the whole volume once per label).
std::vector<float> compactCostsAround(const CompactWorkspace& ws, int minDisparity, const std::vector<int>& disparity,
                                      int window) {
  const int r = window / 2, width = ws.width, height = ws.height, labels = ws.labels;
  // Labels outside the range keep this huge value, so a missing neighbour can't pass for a cheap
  // one.
  std::vector<float> around(3 * static_cast<std::size_t>(width) * height, 1e32f);
  parallelFor(height, taskGrain(height, static_cast<std::int64_t>(width) * window * window * 3, 1 << 16),
              [&](std::int64_t begin, std::int64_t end) {
                for (int y = static_cast<int>(begin); y < end; ++y) {
                  // The window is cut at the image border, not padded: radius 2 at row 1 covers
                  // rows 0 to 3. Border sums therefore cover fewer pixels, but a pixel's three
                  // sums share one window and stay comparable.
                  const int y0 = std::max(y - r, 0), y1 = std::min(y + r, height - 1);
                  for (int x = 0; x < width; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y) * width + x;
                    const int x0 = std::max(x - r, 0), x1 = std::min(x + r, width - 1);
                    for (int step = -1; step <= 1; ++step) {
                      const int l = disparity[i] - minDisparity + step;
                      if (l < 0 || l >= labels) continue;
                      int sum = 0;
                      for (int yy = y0; yy <= y1; ++yy)
                        for (int xx = x0; xx <= x1; ++xx) sum += compactCost(ws, xx, yy, l);
                      // Three values per pixel: the label below, the pixel's own, the label above.
                      around[3 * i + step + 1] = static_cast<float>(sum);
                    }
                  }
                }
              });
  return around;
}

}  // namespace quillmar

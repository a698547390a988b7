#pragma once
// The body of blendedCodesRow, included by one source file per instruction
// set. Internal linkage, so that no build of it can stand in for another.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pipeline/census_row.h"

#include "pipeline/matching_cost.h"

namespace quillmar {
namespace {

void blendedCodesRowBody(const StereoMatcher& matcher, int y, int bitCount, bool colour, unsigned short* codes) {
  const StereoCostOptions& options = matcher.options;
  const int L = options.labelCount;
  const int w = matcher.left.grey.width;
  const std::uint64_t* leftCensus = matcher.leftCensus.data() + static_cast<std::size_t>(y) * w;
  const std::uint64_t* rightCensus = matcher.rightCensus.data() + static_cast<std::size_t>(y) * w;
  for (int x = 0; x < w; ++x) {
    unsigned short* pixel = codes + static_cast<std::size_t>(x) * L;
    const std::uint8_t* here = colour ? matcher.left.colour.at(x, y) : nullptr;
    const int hereGrey = matcher.left.grey.at(x, y);
    if (!matcher.background.empty()) {
      const int background = matcher.background[static_cast<std::size_t>(y) * w + x];
      if (background >= 0) {
        for (int l = 0; l < L; ++l)
          pixel[l] = static_cast<unsigned short>(matcher.priorCode + std::abs(l - background));
        continue;
      }
    }
    for (int l = 0; l < L; ++l) {
      const int match = std::max(x - options.minDisparity - l, 0);
      int sum = 0;
      if (colour) {
        const std::uint8_t* there = matcher.right.colour.at(match, y);
        sum = std::abs(here[0] - there[0]) + std::abs(here[1] - there[1]) + std::abs(here[2] - there[2]);
      } else {
        sum = std::abs(hereGrey - matcher.right.grey.at(match, y));
      }
      const int differing = std::popcount(leftCensus[x] ^ rightCensus[match]);
      pixel[l] = static_cast<unsigned short>(sum * (bitCount + 1) + differing);
    }
  }
}

// Label by label, so that each label's line is written in order. Per row
// the channels are taken apart and the right row's values padded on the
// left with those of column 0 (the match of anything left of it), so that
// for each label the sums, clamps and table indices are plain vector
// operations over the row; only the population counts and the table
// lookups go one pixel at a time. borderOnly: each label's pixels up to
// its shift only.
template <bool colour, bool gradient, typename Index>
void blendedCompactRowsOf(const StereoMatcher& matcher, int y0, int y1, const CompactCostTable& table,
                          const int* leftGradient, const int* rightGradient, std::uint8_t* lines, std::size_t line,
                          int half, bool borderOnly) {
  const int L = matcher.options.labelCount, w = matcher.left.grey.width;
  const int channels = colour ? 3 : 1;
  const int sumLimit = table.sumLimit, bitsLimit = table.bitsLimit, steps = table.steps;
  const int bitsStride = steps + 1, sumStride = (bitsLimit + 1) * bitsStride;
  const std::uint8_t* bytes = table.bytes.data();
  const std::size_t padded = 2 * static_cast<std::size_t>(w);
  std::vector<std::uint8_t> hereBuffer(channels * static_cast<std::size_t>(w)), thereBuffer(channels * padded);
  std::vector<std::uint64_t> censusBuffer(padded);
  std::vector<std::int16_t> hereSlopeBuffer(gradient ? w : 0), thereSlopeBuffer(gradient ? padded : 0);
  std::vector<Index> indexBuffer(w);
  std::uint8_t* const here = hereBuffer.data();
  std::uint8_t* const there = thereBuffer.data();
  std::uint64_t* const thereCensus = censusBuffer.data();
  std::int16_t* const hereSlope = hereSlopeBuffer.data();
  std::int16_t* const thereSlope = thereSlopeBuffer.data();
  Index* const index = indexBuffer.data();
  // Each count of differing bits as its clamped offset in the table.
  int bitsAt[65];
  for (int bits = 0; bits <= 64; ++bits) bitsAt[bits] = std::min(bits, bitsLimit) * bitsStride;
  for (int y = y0; y < y1; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * w;
    const std::uint8_t* left = colour ? matcher.left.colour.pixels.data() + row * 3 : matcher.left.grey.pixels.data() + row;
    const std::uint8_t* right =
        colour ? matcher.right.colour.pixels.data() + row * 3 : matcher.right.grey.pixels.data() + row;
    const std::uint64_t* leftCensus = matcher.leftCensus.data() + row;
    const std::uint64_t* rightCensus = matcher.rightCensus.data() + row;
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) here[c * static_cast<std::size_t>(w) + x] = left[x * channels + c];
    for (std::size_t j = 0; j < padded; ++j) {
      const std::size_t from = j < static_cast<std::size_t>(w) ? 0 : j - w;
      for (int c = 0; c < channels; ++c) there[c * padded + j] = right[from * channels + c];
      thereCensus[j] = rightCensus[from];
    }
    if constexpr (gradient) {
      for (int x = 0; x < w; ++x) hereSlope[x] = static_cast<std::int16_t>(leftGradient[row + x]);
      for (std::size_t j = 0; j < padded; ++j)
        thereSlope[j] = static_cast<std::int16_t>(rightGradient[row + (j < static_cast<std::size_t>(w) ? 0 : j - w)]);
    }
    std::uint8_t* rowLines = lines + static_cast<std::size_t>(y) * L * line;
    for (int l = 0; l < L; ++l) {
      // Pixel x matches x - shift, or column 0: entry w - shift + x of the padded rows.
      const long long shift = static_cast<long long>(matcher.options.minDisparity) + l;
      const std::size_t offset = static_cast<std::size_t>(w - std::min<long long>(shift, w));
      const int end = borderOnly ? static_cast<int>(std::min<long long>(shift, w)) : w;
      if (end == 0) continue;
      const std::uint8_t* a0 = here;
      const std::uint8_t* b0 = there + offset;
      const std::uint8_t* a1 = here + (colour ? w : 0);
      const std::uint8_t* b1 = there + (colour ? padded : 0) + offset;
      const std::uint8_t* a2 = here + (colour ? 2 * static_cast<std::size_t>(w) : 0);
      const std::uint8_t* b2 = there + (colour ? 2 * padded : 0) + offset;
      const std::int16_t* slope = thereSlope + (gradient ? offset : 0);
      for (int x = 0; x < end; ++x) {
        int sum = std::abs(a0[x] - b0[x]);
        if constexpr (colour) sum += std::abs(a1[x] - b1[x]) + std::abs(a2[x] - b2[x]);
        int at = std::min(sum, sumLimit) * sumStride;
        if constexpr (gradient) at += std::min(std::abs(hereSlope[x] - slope[x]), steps);
        index[x] = static_cast<Index>(at);
      }
      const std::uint64_t* census = thereCensus + offset;
      std::uint8_t* evens = rowLines + static_cast<std::size_t>(l) * line;
      std::uint8_t* odds = evens + half;
      // The census distances, added to the indices as the bytes are looked up.
      const auto byteAt = [&](int x) {
        return bytes[index[x] + bitsAt[std::popcount(leftCensus[x] ^ census[x])]];
      };
      for (int i = 0; 2 * i < end; ++i) evens[i] = byteAt(2 * i);
      for (int i = 0; 2 * i + 1 < end; ++i) odds[i] = byteAt(2 * i + 1);
    }
  }
}

template <bool colour, bool gradient>
void blendedCompactRowsIndexed(const StereoMatcher& matcher, int y0, int y1, const CompactCostTable& table,
                               const int* leftGradient, const int* rightGradient, std::uint8_t* lines,
                               std::size_t line, int half, bool borderOnly) {
  // Narrow indices when the table allows: twice the pixels per vector.
  if (table.bytes.size() <= 65536) {
    blendedCompactRowsOf<colour, gradient, std::uint16_t>(matcher, y0, y1, table, leftGradient, rightGradient, lines,
                                                          line, half, borderOnly);
  } else {
    blendedCompactRowsOf<colour, gradient, std::uint32_t>(matcher, y0, y1, table, leftGradient, rightGradient, lines,
                                                          line, half, borderOnly);
  }
}

void blendedCompactRowsBody(const StereoMatcher& matcher, int y0, int y1, bool colour, const CompactCostTable& table,
                            const int* leftGradient, const int* rightGradient, std::uint8_t* lines, std::size_t line,
                            int half, bool borderOnly) {
  const bool gradient = leftGradient != nullptr;
  if (colour && gradient)
    blendedCompactRowsIndexed<true, true>(matcher, y0, y1, table, leftGradient, rightGradient, lines, line, half, borderOnly);
  if (colour && !gradient)
    blendedCompactRowsIndexed<true, false>(matcher, y0, y1, table, leftGradient, rightGradient, lines, line, half, borderOnly);
  if (!colour && gradient)
    blendedCompactRowsIndexed<false, true>(matcher, y0, y1, table, leftGradient, rightGradient, lines, line, half, borderOnly);
  if (!colour && !gradient)
    blendedCompactRowsIndexed<false, false>(matcher, y0, y1, table, leftGradient, rightGradient, lines, line, half, borderOnly);
}

}  // namespace
}  // namespace quillmar

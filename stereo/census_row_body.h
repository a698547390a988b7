#pragma once
// The body of blendedCodesRow, included by one source file per instruction
// set. Internal linkage, so that no build of it can stand in for another.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stereo/census_row.h"

#include "stereo/matching_cost.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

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

#if defined(__AVX2__)
// The differing bits of four 64-bit words, each in the low bits of its
// lane: the bits of each nibble from a 16-entry table, summed over the
// word's bytes.
inline __m256i differingBits(__m256i a, __m256i b) {
  const __m256i nibbleBits =
      _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i v = _mm256_xor_si256(a, b);
  const __m256i low = _mm256_shuffle_epi8(nibbleBits, _mm256_and_si256(v, nibble));
  const __m256i high = _mm256_shuffle_epi8(nibbleBits, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
  return _mm256_sad_epu8(_mm256_add_epi8(low, high), _mm256_setzero_si256());
}

inline __m256i loadBytesAsWords(const std::uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline __m256i absoluteDifference(__m256i a, __m256i b) { return _mm256_abs_epi16(_mm256_sub_epi16(a, b)); }

// Whole table indices of pixels 0..n - 1 with n a multiple of 16, sixteen
// at a time: the sums, gradient differences and differing bits clamped,
// each times its stride, as 16-bit words (the table has at most 65536
// bytes, so every index and partial sum fits).
template <bool colour, bool gradient>
void wholeIndices16(int n, const std::uint8_t* a0, const std::uint8_t* b0, const std::uint8_t* a1,
                    const std::uint8_t* b1, const std::uint8_t* a2, const std::uint8_t* b2,
                    const std::int16_t* hereSlope, const std::int16_t* slope, const std::uint64_t* leftCensus,
                    const std::uint64_t* census, int sumLimit, int sumStride, int steps, int bitsLimit, int bitsStride,
                    std::uint16_t* index) {
  const __m256i sumMost = _mm256_set1_epi16(static_cast<short>(sumLimit));
  const __m256i sumStep = _mm256_set1_epi16(static_cast<short>(sumStride));
  const __m256i slopeMost = _mm256_set1_epi16(static_cast<short>(steps));
  const __m256i bitsMost = _mm256_set1_epi16(static_cast<short>(bitsLimit));
  const __m256i bitsStep = _mm256_set1_epi16(static_cast<short>(bitsStride));
  // The packs below leave the counts as pixels 0 1 4 5 8 9 12 13 | 2 3 6 7
  // 10 11 14 15 in pairs; this puts the pairs in order.
  const __m256i inOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int x = 0; x < n; x += 16) {
    __m256i sum = absoluteDifference(loadBytesAsWords(a0 + x), loadBytesAsWords(b0 + x));
    if constexpr (colour) {
      sum = _mm256_add_epi16(sum, absoluteDifference(loadBytesAsWords(a1 + x), loadBytesAsWords(b1 + x)));
      sum = _mm256_add_epi16(sum, absoluteDifference(loadBytesAsWords(a2 + x), loadBytesAsWords(b2 + x)));
    }
    __m256i at = _mm256_mullo_epi16(_mm256_min_epu16(sum, sumMost), sumStep);
    if constexpr (gradient) {
      const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hereSlope + x));
      const __m256i there = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slope + x));
      at = _mm256_add_epi16(at, _mm256_min_epu16(absoluteDifference(here, there), slopeMost));
    }
    const auto bitsOf = [&](int k) {
      return differingBits(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(leftCensus + x + k)),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(census + x + k)));
    };
    const __m256i first = _mm256_packus_epi32(bitsOf(0), bitsOf(4));
    const __m256i second = _mm256_packus_epi32(bitsOf(8), bitsOf(12));
    const __m256i bits = _mm256_permutevar8x32_epi32(_mm256_packus_epi32(first, second), inOrder);
    at = _mm256_add_epi16(at, _mm256_mullo_epi16(_mm256_min_epu16(bits, bitsMost), bitsStep));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(index + x), at);
  }
}
#endif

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
  // The bytes at the indices of every other pixel from `first` into count
  // bytes at to: eight at a time put together in a register and stored at
  // once where the processor is little-endian, else one by one.
  const auto lookUp = [&](std::uint8_t* to, int first, int count) {
    int i = 0;
    if constexpr (std::endian::native == std::endian::little) {
      for (; i + 8 <= count; i += 8) {
        std::uint64_t eight = 0;
        for (int k = 0; k < 8; ++k) eight |= static_cast<std::uint64_t>(bytes[index[first + 2 * (i + k)]]) << (8 * k);
        std::memcpy(to + i, &eight, sizeof eight);
      }
    }
    for (; i < count; ++i) to[i] = bytes[index[first + 2 * i]];
  };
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
      const std::uint64_t* census = thereCensus + offset;
      std::uint8_t* evens = rowLines + static_cast<std::size_t>(l) * line;
      std::uint8_t* odds = evens + half;
      // The whole indices, census distances included: with AVX2 and 16-bit
      // indices sixteen pixels at a time, the rest one by one (the sums as
      // vectors, then the distances); then only the lookups.
      int vectors = 0;
#if defined(__AVX2__)
      if constexpr (sizeof(Index) == 2) {
        vectors = end / 16 * 16;
        wholeIndices16<colour, gradient>(vectors, a0, b0, a1, b1, a2, b2, hereSlope, slope, leftCensus, census,
                                         sumLimit, sumStride, steps, bitsLimit, bitsStride, index);
      }
#endif
      for (int x = vectors; x < end; ++x) {
        int sum = std::abs(a0[x] - b0[x]);
        if constexpr (colour) sum += std::abs(a1[x] - b1[x]) + std::abs(a2[x] - b2[x]);
        int at = std::min(sum, sumLimit) * sumStride;
        if constexpr (gradient) at += std::min(std::abs(hereSlope[x] - slope[x]), steps);
        index[x] = static_cast<Index>(at);
      }
      for (int x = vectors; x < end; ++x)
        index[x] = static_cast<Index>(index[x] + bitsAt[std::popcount(leftCensus[x] ^ census[x])]);
      lookUp(evens, 0, (end + 1) / 2);
      lookUp(odds, 1, end / 2);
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

// The compact sweep on AVX2: sixteen pixels side by side in 16-bit lanes,
// thirty-two in bytes for the backward pass (compactSendPair).
// Built with -mavx2; only called when the processor has AVX2.
#if defined(__x86_64__)
#include <immintrin.h>

#include <utility>

#include "solver/compact_rows.h"

namespace quillmar {
namespace {

struct Avx2Ops {
  static constexpr int kLanes = 16;
  static constexpr int kGroup = 1;
  using V = __m256i;
  static V load(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static V load(const std::int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
  static V load(const std::uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
  static V set1(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }
  static V add(V a, V b) { return _mm256_add_epi16(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V min(V a, V b) { return _mm256_min_epi16(a, b); }
  // (v * w + 128) >> 8 as (2v * 64w + 2^14) >> 15, which is what mulhrs
  // computes: w = 256 makes 16384, within 16 bits.
  static V weightOf(V w) { return _mm256_slli_epi16(w, 6); }
  static V weigh(V v, V w64) { return _mm256_mulhrs_epi16(_mm256_add_epi16(v, v), w64); }
  static void store(std::uint8_t* p, V v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  }

  // Bytes, 32 lanes. packus works within 128-bit lanes: packing pixels
  // 0-15 with 16-31 gives, in quarters, 0-7, 16-23, 8-15, 24-31. The
  // backward pass does not care; unpacking that with zeros gives 0-15 and
  // 16-31 again, for the weights; the store puts the quarters back.
  static constexpr bool kPairs = true;
  using B = __m256i;
  static B pack(V a, V b) { return _mm256_packus_epi16(a, b); }
  static B set8(int v) { return _mm256_set1_epi8(static_cast<char>(v)); }
  static B adds8(B a, B b) { return _mm256_adds_epu8(a, b); }
  static B min8(B a, B b) { return _mm256_min_epu8(a, b); }
  static void store8(std::uint8_t* p, B v) {
    _mm256_storeu_si256(reinterpret_cast<V*>(p), _mm256_permute4x64_epi64(v, 0xD8));
  }
  // (v * w + 128) >> 8 for v <= 255 as mulhrs(v, 128w) = (128vw + 2^14) >> 15;
  // w = 256 takes 32767 instead, which still gives v for v <= 16384.
  static V factor(V w) { return _mm256_min_epu16(_mm256_slli_epi16(w, 7), _mm256_set1_epi16(32767)); }
  static B weighPair(B v, V w0, V w1) {
    const V zero = _mm256_setzero_si256();
    return _mm256_packus_epi16(_mm256_mulhrs_epi16(_mm256_unpacklo_epi8(v, zero), w0),
                               _mm256_mulhrs_epi16(_mm256_unpackhi_epi8(v, zero), w1));
  }
  // Whether the 32 weights at p are all kCompactUnitWeight.
  static bool allUnit(const std::uint16_t* p) {
    const V unit = _mm256_set1_epi16(kCompactUnitWeight);
    const V a = _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const V*>(p)), unit);
    const V b = _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const V*>(p + 16)), unit);
    return _mm256_movemask_epi8(_mm256_and_si256(a, b)) == -1;
  }
};

}  // namespace

void compactRowsAvx2(const CompactLevel& level, int t, int y0, int y1) { compactRows<Avx2Ops>(level, t, y0, y1); }

void compactBestAvx2(const CompactLevel& level, int y, std::int16_t* best) {
  const int L = level.labels, half = level.half;
  const std::size_t line = 2 * static_cast<std::size_t>(half);
  const std::size_t row = static_cast<std::size_t>(y) * L * line;
  const int evens = (level.width + 1) / 2, odds = level.width / 2;
  // Sixteen columns at a time, their running minimum in registers over
  // the labels; from the highest label down a strictly smaller belief
  // wins, so ties go to the highest label. Beliefs stay below
  // kCompactMaxCost + 4 * 255, within 16 bits.
  for (const auto& [from, count] : {std::pair<int, int>{0, evens}, std::pair<int, int>{half, odds}}) {
    for (int j = 0; j < count; j += 16) {
      __m256i least = _mm256_set1_epi16(INT16_MAX), winner = _mm256_setzero_si256();
      for (int k = L - 1; k >= 0; --k) {
        const std::size_t at = row + static_cast<std::size_t>(k) * line + from + j;
        __m256i belief = Avx2Ops::load(level.cost8 + at);
        for (const std::uint8_t* m : level.messages) belief = _mm256_add_epi16(belief, Avx2Ops::load(m + at));
        const __m256i less = _mm256_cmpgt_epi16(least, belief);
        least = _mm256_min_epi16(least, belief);
        winner = _mm256_blendv_epi8(winner, _mm256_set1_epi16(static_cast<short>(k)), less);
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(best + from + j), winner);
    }
  }
}

}  // namespace quillmar
#else
#include "solver/compact_solver.h"
namespace quillmar {
void compactRowsAvx2(const CompactLevel& level, int t, int y0, int y1) { compactRowsGeneric(level, t, y0, y1); }
void compactBestAvx2(const CompactLevel&, int, std::int16_t*) {}
}  // namespace quillmar
#endif

// The compact sweep on AVX2: sixteen pixels side by side, 16-bit lanes.
// Built with -mavx2; only called when the processor has AVX2.
#if defined(__x86_64__)
#include <immintrin.h>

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
};

}  // namespace

void compactRowsAvx2(const CompactLevel& level, int t, int y0, int y1) { compactRows<Avx2Ops>(level, t, y0, y1); }

}  // namespace quillmar
#else
#include "solver/compact_solver.h"
namespace quillmar {
void compactRowsAvx2(const CompactLevel& level, int t, int y0, int y1) { compactRowsGeneric(level, t, y0, y1); }
}  // namespace quillmar
#endif

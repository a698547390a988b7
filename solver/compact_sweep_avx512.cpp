// The compact sweep on AVX-512 (BW): thirty-two pixels side by side, 16-bit
// lanes. Built with -mavx512f -mavx512bw; only called when the processor
// has both.
#if defined(__x86_64__)
// GCC 12 warns about the deliberately undefined vector inside several
// AVX-512 intrinsics; the warning is about the compiler's own header.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "solver/compact_rows.h"

namespace quillmar {
namespace {

struct Avx512Ops {
  static constexpr int kLanes = 32;
  static constexpr int kGroup = 1;
  using V = __m512i;
  static V load(const std::uint8_t* p) {
    return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  static V load(const std::int16_t* p) { return _mm512_loadu_si512(p); }
  static V load(const std::uint16_t* p) { return _mm512_loadu_si512(p); }
  static V set1(int v) { return _mm512_set1_epi16(static_cast<short>(v)); }
  static V add(V a, V b) { return _mm512_add_epi16(a, b); }
  static V sub(V a, V b) { return _mm512_sub_epi16(a, b); }
  static V min(V a, V b) { return _mm512_min_epi16(a, b); }
  // (v * w + 128) >> 8 as (2v * 64w + 2^14) >> 15, which is what mulhrs
  // computes: w = 256 makes 16384, within 16 bits.
  static V weightOf(V w) { return _mm512_slli_epi16(w, 6); }
  static V weigh(V v, V w64) { return _mm512_mulhrs_epi16(_mm512_add_epi16(v, v), w64); }
  static void store(std::uint8_t* p, V v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtepi16_epi8(v));
  }
};

}  // namespace

void compactRowsAvx512(const CompactLevel& level, int t, int y0, int y1) {
  compactRows<Avx512Ops>(level, t, y0, y1);
}

}  // namespace quillmar
#else
#include "solver/compact_solver.h"
namespace quillmar {
void compactRowsAvx512(const CompactLevel& level, int t, int y0, int y1) { compactRowsGeneric(level, t, y0, y1); }
}  // namespace quillmar
#endif

// The compact sweep on AVX-512 (BW): thirty-two pixels side by side in
// 16-bit lanes, sixty-four in bytes for the backward pass (compactSendPair).
// Built with -mavx512f -mavx512bw; only called when the processor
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

  // Bytes, 64 lanes. packus works within 128-bit lanes: packing pixels
  // 0-31 with 32-63 gives, in eighths, 0-7, 32-39, 8-15, 40-47, ... The
  // backward pass does not care; unpacking that with zeros gives 0-31 and
  // 32-63 again, for the weights; the store puts the eighths back.
  static constexpr bool kPairs = true;
  using B = __m512i;
  static B pack(V a, V b) { return _mm512_packus_epi16(a, b); }
  static B set8(int v) { return _mm512_set1_epi8(static_cast<char>(v)); }
  static B adds8(B a, B b) { return _mm512_adds_epu8(a, b); }
  static B min8(B a, B b) { return _mm512_min_epu8(a, b); }
  static void store8(std::uint8_t* p, B v) {
    _mm512_storeu_si512(p, _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), v));
  }
  // (v * w + 128) >> 8 for v <= 255 as mulhrs(v, 128w) = (128vw + 2^14) >> 15;
  // w = 256 takes 32767 instead, which still gives v for v <= 16384.
  static V factor(V w) { return _mm512_min_epu16(_mm512_slli_epi16(w, 7), _mm512_set1_epi16(32767)); }
  static B weighPair(B v, V w0, V w1) {
    const V zero = _mm512_setzero_si512();
    return _mm512_packus_epi16(_mm512_mulhrs_epi16(_mm512_unpacklo_epi8(v, zero), w0),
                               _mm512_mulhrs_epi16(_mm512_unpackhi_epi8(v, zero), w1));
  }
  // Whether the 64 weights at p are all kCompactUnitWeight.
  static bool allUnit(const std::uint16_t* p) {
    const V unit = _mm512_set1_epi16(kCompactUnitWeight);
    return (_mm512_cmpneq_epi16_mask(_mm512_loadu_si512(p), unit) |
            _mm512_cmpneq_epi16_mask(_mm512_loadu_si512(p + 32), unit)) == 0;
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

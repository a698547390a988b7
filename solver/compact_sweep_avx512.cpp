// The compact sweep on AVX-512 (BW and VL): thirty-two labels of a message
// per register, the passes of the min-convolution as prefix minima carried
// from one register to the next, the last register masked when the stride
// is an odd number of sixteens. Built with -mavx512f -mavx512bw -mavx512vl;
// only called when the processor has all three.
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
  using V = __m512i;
  static V load(const std::uint8_t* p, __mmask32 lanes) {
    return _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(lanes, p));
  }
  static V load(const std::int16_t* p, __mmask32 lanes) { return _mm512_maskz_loadu_epi16(lanes, p); }
  static __mmask32 firstLanes(int n) { return n >= 32 ? ~__mmask32{0} : (__mmask32{1} << n) - 1; }

  template <class Cost>
  static void message(std::uint8_t* dst, const Cost* cost, const std::uint8_t* s2, const std::uint8_t* s3,
                      const std::uint8_t* s4, int weight, const CompactLevel& level) {
    const int P = level.stride;
    const int c = level.slope;
    alignas(64) std::int16_t pass[256 + 32];
    const V fill = _mm512_set1_epi16(kCompactPad);
    const V lane = _mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12,
                                    11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const V c1 = _mm512_set1_epi16(static_cast<short>(c));
    V step[5], upIndex[5], downIndex[5];
    __mmask32 upKeep[5], downKeep[5];
    for (int s = 0; s < 5; ++s) {
      const int n = 1 << s;
      step[s] = _mm512_set1_epi16(static_cast<short>(n * c));
      upIndex[s] = _mm512_sub_epi16(lane, _mm512_set1_epi16(static_cast<short>(n)));
      downIndex[s] = _mm512_add_epi16(lane, _mm512_set1_epi16(static_cast<short>(n)));
      upKeep[s] = ~firstLanes(n);
      downKeep[s] = firstLanes(32 - n);
    }
    const V rampUp = _mm512_mullo_epi16(_mm512_add_epi16(lane, _mm512_set1_epi16(1)), c1);
    const V rampDown = _mm512_mullo_epi16(_mm512_sub_epi16(_mm512_set1_epi16(32), lane), c1);
    const V last = _mm512_set1_epi16(31);
    V carry = fill;
    V least = fill;
    for (int k = 0; k < P; k += 32) {
      const __mmask32 stored = firstLanes(P - k);
      V x = _mm512_add_epi16(_mm512_add_epi16(load(cost + k, stored), load(s2 + k, stored)),
                             _mm512_add_epi16(load(s3 + k, stored), load(s4 + k, stored)));
      x = _mm512_mask_mov_epi16(fill, firstLanes(level.labels - k), x);
      least = _mm512_min_epi16(least, x);
      for (int s = 0; s < 5; ++s) {
        const V shifted = _mm512_mask_permutexvar_epi16(fill, upKeep[s], upIndex[s], x);
        x = _mm512_min_epi16(x, _mm512_add_epi16(shifted, step[s]));
      }
      x = _mm512_min_epi16(x, _mm512_add_epi16(carry, rampUp));
      carry = _mm512_permutexvar_epi16(last, x);
      _mm512_store_si512(pass + k, x);
    }
    const __m256i quarter = _mm256_min_epu16(_mm512_castsi512_si256(least), _mm512_extracti64x4_epi64(least, 1));
    const __m128i eighth = _mm_min_epu16(_mm256_castsi256_si128(quarter), _mm256_extracti128_si256(quarter, 1));
    const V m = _mm512_set1_epi16(static_cast<short>(_mm_cvtsi128_si32(_mm_minpos_epu16(eighth)) & 0xFFFF));
    const V jump = _mm512_set1_epi16(static_cast<short>(level.jump));
    const V w = _mm512_set1_epi16(static_cast<short>(weight));
    const V half8 = _mm512_set1_epi16(128);
    carry = fill;
    for (int k = (P - 1) / 32 * 32; k >= 0; k -= 32) {
      V x = _mm512_load_si512(pass + k);
      for (int s = 0; s < 5; ++s) {
        const V shifted = _mm512_mask_permutexvar_epi16(fill, downKeep[s], downIndex[s], x);
        x = _mm512_min_epi16(x, _mm512_add_epi16(shifted, step[s]));
      }
      x = _mm512_min_epi16(x, _mm512_add_epi16(carry, rampDown));
      carry = _mm512_broadcastw_epi16(_mm512_castsi512_si128(x));
      V out = _mm512_min_epi16(_mm512_sub_epi16(x, m), jump);
      if (weight != kCompactUnitWeight) out = _mm512_srli_epi16(_mm512_add_epi16(_mm512_mullo_epi16(out, w), half8), 8);
      _mm256_mask_storeu_epi8(dst + k, firstLanes(P - k), _mm512_cvtepi16_epi8(out));
    }
  }
};

}  // namespace

void compactRowsAvx512(const CompactLevel& level, int t, int y0, int y1) {
  compactRows<OneAtATime<Avx512Ops>>(level, t, y0, y1);
}

}  // namespace quillmar
#else
#include "solver/compact_solver.h"
namespace quillmar {
void compactRowsAvx512(const CompactLevel& level, int t, int y0, int y1) { compactRowsGeneric(level, t, y0, y1); }
}  // namespace quillmar
#endif

// The compact sweep on SSE2: eight labels of a message per register, the
// passes of the min-convolution as prefix minima over the register, carried
// from one register to the next. Every x86-64 processor has SSE2.
#if defined(__x86_64__)
#include <emmintrin.h>

#include "solver/compact_rows.h"

namespace quillmar {
namespace {

struct Sse2Ops {
  using V = __m128i;
  static V load(const std::uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const V*>(p)), _mm_setzero_si128());
  }
  static V load(const std::int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }

  static V lastLane(V x) {
    const V t = _mm_shufflehi_epi16(x, 0xFF);
    return _mm_unpackhi_epi64(t, t);
  }
  static V firstLane(V x) {
    const V t = _mm_shufflelo_epi16(x, 0);
    return _mm_unpacklo_epi64(t, t);
  }
  static int leastLane(V x) {
    x = _mm_min_epi16(x, _mm_shuffle_epi32(x, 0x4E));
    x = _mm_min_epi16(x, _mm_shuffle_epi32(x, 0xB1));
    x = _mm_min_epi16(x, _mm_shufflelo_epi16(x, 0xB1));
    return _mm_cvtsi128_si32(x) & 0xFFFF;
  }

  template <class Cost>
  static void message(std::uint8_t* dst, const Cost* cost, const std::uint8_t* s2, const std::uint8_t* s3,
                      const std::uint8_t* s4, int weight, const CompactLevel& level) {
    const int chunks = level.stride / 8;
    const int c = level.slope;
    alignas(16) std::int16_t pass[256];
    const V fill = _mm_set1_epi16(kCompactPad);
    const V c1 = _mm_set1_epi16(static_cast<short>(c));
    const V c2 = _mm_set1_epi16(static_cast<short>(2 * c));
    const V c4 = _mm_set1_epi16(static_cast<short>(4 * c));
    const V lane = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const V rampUp = _mm_mullo_epi16(_mm_add_epi16(lane, _mm_set1_epi16(1)), c1);
    const V rampDown = _mm_mullo_epi16(_mm_sub_epi16(_mm_set1_epi16(8), lane), c1);
    // The lanes a shift empties, which take the pad.
    const V low1 = _mm_and_si128(_mm_cmplt_epi16(lane, _mm_set1_epi16(1)), fill);
    const V low2 = _mm_and_si128(_mm_cmplt_epi16(lane, _mm_set1_epi16(2)), fill);
    const V low4 = _mm_and_si128(_mm_cmplt_epi16(lane, _mm_set1_epi16(4)), fill);
    const V high1 = _mm_and_si128(_mm_cmpgt_epi16(lane, _mm_set1_epi16(6)), fill);
    const V high2 = _mm_and_si128(_mm_cmpgt_epi16(lane, _mm_set1_epi16(5)), fill);
    const V high4 = _mm_and_si128(_mm_cmpgt_epi16(lane, _mm_set1_epi16(3)), fill);
    V carry = fill;
    V least = fill;
    for (int i = 0; i < chunks; ++i) {
      const int k = 8 * i;
      V x = _mm_add_epi16(_mm_add_epi16(load(cost + k), load(s2 + k)), _mm_add_epi16(load(s3 + k), load(s4 + k)));
      const int real = level.labels - k;
      if (real < 8) {
        x = _mm_max_epi16(x, _mm_and_si128(_mm_cmpgt_epi16(lane, _mm_set1_epi16(static_cast<short>(real - 1))), fill));
      }
      least = _mm_min_epi16(least, x);
      x = _mm_min_epi16(x, _mm_add_epi16(_mm_or_si128(_mm_slli_si128(x, 2), low1), c1));
      x = _mm_min_epi16(x, _mm_add_epi16(_mm_or_si128(_mm_slli_si128(x, 4), low2), c2));
      x = _mm_min_epi16(x, _mm_add_epi16(_mm_or_si128(_mm_slli_si128(x, 8), low4), c4));
      x = _mm_min_epi16(x, _mm_add_epi16(carry, rampUp));
      carry = lastLane(x);
      _mm_store_si128(reinterpret_cast<V*>(pass + k), x);
    }
    const V m = _mm_set1_epi16(static_cast<short>(leastLane(least)));
    const V jump = _mm_set1_epi16(static_cast<short>(level.jump));
    const V w = _mm_set1_epi16(static_cast<short>(weight));
    const V half8 = _mm_set1_epi16(128);
    carry = fill;
    for (int i = chunks - 1; i >= 0; i -= 2) {
      V out[2];
      for (int j = 0; j < 2; ++j) {
        const int k = 8 * (i - j);
        V x = _mm_load_si128(reinterpret_cast<const V*>(pass + k));
        x = _mm_min_epi16(x, _mm_add_epi16(_mm_or_si128(_mm_srli_si128(x, 2), high1), c1));
        x = _mm_min_epi16(x, _mm_add_epi16(_mm_or_si128(_mm_srli_si128(x, 4), high2), c2));
        x = _mm_min_epi16(x, _mm_add_epi16(_mm_or_si128(_mm_srli_si128(x, 8), high4), c4));
        x = _mm_min_epi16(x, _mm_add_epi16(carry, rampDown));
        carry = firstLane(x);
        V o = _mm_min_epi16(_mm_sub_epi16(x, m), jump);
        if (weight != kCompactUnitWeight) o = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(o, w), half8), 8);
        out[j] = o;
      }
      // Chunks come in pairs (the stride is a multiple of 16): the higher
      // one first.
      _mm_storeu_si128(reinterpret_cast<V*>(dst + 8 * (i - 1)), _mm_packus_epi16(out[1], out[0]));
    }
  }
};

}  // namespace

void compactRowsSse2(const CompactLevel& level, int t, int y0, int y1) { compactRows<OneAtATime<Sse2Ops>>(level, t, y0, y1); }

}  // namespace quillmar
#else
#include "solver/compact_solver.h"
namespace quillmar {
void compactRowsSse2(const CompactLevel& level, int t, int y0, int y1) { compactRowsGeneric(level, t, y0, y1); }
}  // namespace quillmar
#endif

// The compact sweep on SSE2: eight pixels side by side, 16-bit lanes.
// Every x86-64 processor has SSE2.
#if defined(__x86_64__)
#include <emmintrin.h>

#include "solver/compact_rows.h"

namespace quillmar {
namespace {

struct Sse2Ops {
  static constexpr int kLanes = 8;
  static constexpr int kGroup = 2;
  using V = __m128i;
  static V load(const std::uint8_t* p) {
    // Reads exactly eight bytes and interleaves them with zeros, which widens them unsigned to 16
    // bits.
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const V*>(p)), _mm_setzero_si128());
  }
  static V load(const std::int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
  static V load(const std::uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
  static V set1(int v) { return _mm_set1_epi16(static_cast<short>(v)); }
  static V add(V a, V b) { return _mm_add_epi16(a, b); }
  static V sub(V a, V b) { return _mm_sub_epi16(a, b); }
  static V min(V a, V b) { return _mm_min_epi16(a, b); }
  // Weights stay unscaled because weigh multiplies directly; mulhrs, which the wider paths scale
  // for, came after SSE2.
  static V weightOf(V w) { return w; }
  // Only the low 16 bits of the product are kept, so v must not exceed 255: 255 * 256 + 128 =
  // 65408 still fits unsigned. That is past 32767, so the shift has to be the logical one; an
  // arithmetic shift would smear the sign bit.
  static V weigh(V v, V w) { return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(v, w), _mm_set1_epi16(128)), 8); }
  static void store(std::uint8_t* p, V v) { _mm_storel_epi64(reinterpret_cast<V*>(p), _mm_packus_epi16(v, v)); }
};

}  // namespace

void compactRowsSse2(const CompactLevel& level, int t, int y0, int y1) { compactRows<Sse2Ops>(level, t, y0, y1); }

}  // namespace quillmar
#else
#include "solver/compact_solver.h"
namespace quillmar {
void compactRowsSse2(const CompactLevel& level, int t, int y0, int y1) { compactRowsGeneric(level, t, y0, y1); }
}  // namespace quillmar
#endif

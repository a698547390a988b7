// The compact sweep on AVX2: sixteen labels of a message per register, the
// forward and backward passes of the min-convolution as prefix minima over
// the register (exact in integers) carried from one register to the next.
// Built with -mavx2; only called when the processor has AVX2.
#if defined(__x86_64__)
#include <immintrin.h>

#include "solver/compact_rows.h"

namespace quillmar {
namespace {

struct Avx2Ops {
  using V = __m256i;
  static V load(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static V load(const std::int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }

  // Lane i takes lane i - n; the first n lanes take fill.
  template <int n>
  static V up(V x, V fill) {
    const V t = _mm256_permute2x128_si256(x, fill, 0x02);
    if constexpr (n == 8) {
      return t;
    } else {
      return _mm256_alignr_epi8(x, t, 16 - 2 * n);
    }
  }
  // Lane i takes lane i + n; the last n lanes take fill.
  template <int n>
  static V down(V x, V fill) {
    const V t = _mm256_permute2x128_si256(x, fill, 0x31);
    if constexpr (n == 8) {
      return t;
    } else {
      return _mm256_alignr_epi8(t, x, 2 * n);
    }
  }
  static V lastLane(V x) {
    const V t = _mm256_permute4x64_epi64(x, 0xFF);
    return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(t, 0xFF), 0xFF);
  }
  static V firstLane(V x) { return _mm256_broadcastw_epi16(_mm256_castsi256_si128(x)); }

  // n independent messages side by side, so that their dependency chains
  // (the passes run along the labels) overlap.
  template <int n, class Cost>
  static void messages(const CompactJob<Cost>* jobs, const CompactLevel& level) {
    const int chunks = level.stride / 16;
    const int c = level.slope;
    alignas(32) std::int16_t pass[n][256];
    const V fill = _mm256_set1_epi16(kCompactPad);
    const V c1 = _mm256_set1_epi16(static_cast<short>(c));
    const V c2 = _mm256_set1_epi16(static_cast<short>(2 * c));
    const V c4 = _mm256_set1_epi16(static_cast<short>(4 * c));
    const V c8 = _mm256_set1_epi16(static_cast<short>(8 * c));
    const V lane = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const V rampUp = _mm256_mullo_epi16(_mm256_add_epi16(lane, _mm256_set1_epi16(1)), c1);
    const V rampDown = _mm256_mullo_epi16(_mm256_sub_epi16(_mm256_set1_epi16(16), lane), c1);
    const int lastReal = level.labels - 16 * (chunks - 1);
    const V padLast = _mm256_and_si256(_mm256_cmpgt_epi16(lane, _mm256_set1_epi16(static_cast<short>(lastReal - 1))), fill);
    V carry[n], least[n];
    for (int j = 0; j < n; ++j) carry[j] = least[j] = fill;
    for (int i = 0; i < chunks; ++i) {
      const int k = 16 * i;
      for (int j = 0; j < n; ++j) {
        const CompactJob<Cost>& job = jobs[j];
        V x = _mm256_add_epi16(_mm256_add_epi16(load(job.cost + k), load(job.s2 + k)),
                               _mm256_add_epi16(load(job.s3 + k), load(job.s4 + k)));
        if (i == chunks - 1) x = _mm256_max_epi16(x, padLast);
        least[j] = _mm256_min_epi16(least[j], x);
        x = _mm256_min_epi16(x, _mm256_add_epi16(up<1>(x, fill), c1));
        x = _mm256_min_epi16(x, _mm256_add_epi16(up<2>(x, fill), c2));
        x = _mm256_min_epi16(x, _mm256_add_epi16(up<4>(x, fill), c4));
        x = _mm256_min_epi16(x, _mm256_add_epi16(up<8>(x, fill), c8));
        x = _mm256_min_epi16(x, _mm256_add_epi16(carry[j], rampUp));
        carry[j] = lastLane(x);
        _mm256_store_si256(reinterpret_cast<V*>(pass[j] + k), x);
      }
    }
    V m[n], w[n];
    for (int j = 0; j < n; ++j) {
      const __m128i half = _mm_min_epu16(_mm256_castsi256_si128(least[j]), _mm256_extracti128_si256(least[j], 1));
      m[j] = _mm256_set1_epi16(static_cast<short>(_mm_cvtsi128_si32(_mm_minpos_epu16(half)) & 0xFFFF));
      w[j] = _mm256_set1_epi16(static_cast<short>(jobs[j].weight));
      carry[j] = fill;
    }
    const V jump = _mm256_set1_epi16(static_cast<short>(level.jump));
    const V half8 = _mm256_set1_epi16(128);
    for (int i = chunks - 1; i >= 0; --i) {
      const int k = 16 * i;
      for (int j = 0; j < n; ++j) {
        V x = _mm256_load_si256(reinterpret_cast<const V*>(pass[j] + k));
        x = _mm256_min_epi16(x, _mm256_add_epi16(down<1>(x, fill), c1));
        x = _mm256_min_epi16(x, _mm256_add_epi16(down<2>(x, fill), c2));
        x = _mm256_min_epi16(x, _mm256_add_epi16(down<4>(x, fill), c4));
        x = _mm256_min_epi16(x, _mm256_add_epi16(down<8>(x, fill), c8));
        x = _mm256_min_epi16(x, _mm256_add_epi16(carry[j], rampDown));
        carry[j] = firstLane(x);
        V out = _mm256_min_epi16(_mm256_sub_epi16(x, m[j]), jump);
        if (jobs[j].weight != kCompactUnitWeight)
          out = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(out, w[j]), half8), 8);
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(out), _mm256_extracti128_si256(out, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(jobs[j].dst + k), bytes);
      }
    }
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

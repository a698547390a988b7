// The fast sweep on AVX2: eight lanes. Built with -mavx2 (and no FMA); only
// called when the processor has AVX2.
#if defined(__x86_64__)
#include <immintrin.h>

#include "solver/fast_sweep_kernel.h"

namespace quillmar {
namespace {

struct Avx2Ops {
  static constexpr int kLanes = 8;
  using Vec = __m256;

  static __m256i firstLanes(int n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static Vec set1(float value) { return _mm256_set1_ps(value); }
  static Vec load(const float* p) { return _mm256_loadu_ps(p); }
  // The first n floats at p, fill in the other lanes; masked, so it never
  // touches memory past the n-th float.
  static Vec loadFirstOr(const float* p, int n, Vec fill) {
    const __m256i lanes = firstLanes(n);
    return _mm256_blendv_ps(fill, _mm256_maskload_ps(p, lanes), _mm256_castsi256_ps(lanes));
  }
  static void store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
  static void storeFirst(float* p, Vec v, int n) { _mm256_maskstore_ps(p, firstLanes(n), v); }
  static Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
  static Vec sub(Vec a, Vec b) { return _mm256_sub_ps(a, b); }
  static Vec mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
  static Vec div(Vec a, Vec b) { return _mm256_div_ps(a, b); }
  // minps(a, b) is exactly (a < b) ? a : b, NaNs and signed zeros
  // included, so the operand order makes these the reference's comparisons.
  static Vec keepLess(Vec value, Vec current) { return _mm256_min_ps(value, current); }
  static Vec capAt(Vec value, Vec cap) { return _mm256_min_ps(cap, value); }
  static void transpose(Vec* r) {
    Vec t[8], u[8];
    for (int i = 0; i < 4; ++i) {
      t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
      t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 2; ++i) {
      u[4 * i + 0] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
      u[4 * i + 1] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
      u[4 * i + 2] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
      u[4 * i + 3] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
    }
    for (int j = 0; j < 4; ++j) {
      r[j] = _mm256_permute2f128_ps(u[j], u[4 + j], 0x20);
      r[4 + j] = _mm256_permute2f128_ps(u[j], u[4 + j], 0x31);
    }
  }
};

}  // namespace

void sweepRowsAvx2(const LevelView& level, const SweepRows& rows, float* scratch) {
  sweepRows<Avx2Ops>(level, rows, scratch);
}

}  // namespace quillmar
#endif

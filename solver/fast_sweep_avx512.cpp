// The fast sweep on AVX-512: sixteen lanes. Built with -mavx512f (and no
// FMA); only called when the processor has AVX-512F.
#if defined(__x86_64__)
// GCC 12 warns about the deliberately undefined vector inside several
// AVX-512 intrinsics (as "maybe" in plain builds, for certain in sanitizer
// builds); the warning is about the compiler's own header.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "solver/fast_sweep_kernel.h"

namespace quillmar {
namespace {

struct Avx512Ops {
  static constexpr int kLanes = 16;
  using Vec = __m512;

  static __mmask16 firstLanes(int n) { return static_cast<__mmask16>((1u << n) - 1u); }
  static Vec set1(float value) { return _mm512_set1_ps(value); }
  static Vec load(const float* p) { return _mm512_loadu_ps(p); }
  // The first n floats at p, fill in the other lanes; masked, so it never
  // touches memory past the n-th float.
  static Vec loadFirstOr(const float* p, int n, Vec fill) {
    return _mm512_mask_loadu_ps(fill, firstLanes(n), p);
  }
  static void store(float* p, Vec v) { _mm512_storeu_ps(p, v); }
  static void storeFirst(float* p, Vec v, int n) { _mm512_mask_storeu_ps(p, firstLanes(n), v); }
  static Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
  static Vec sub(Vec a, Vec b) { return _mm512_sub_ps(a, b); }
  static Vec mul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
  static Vec div(Vec a, Vec b) { return _mm512_div_ps(a, b); }
  // minps(a, b) is exactly (a < b) ? a : b, NaNs and signed zeros
  // included, so the operand order makes these the reference's comparisons.
  static Vec keepLess(Vec value, Vec current) { return _mm512_min_ps(value, current); }
  static Vec capAt(Vec value, Vec cap) { return _mm512_min_ps(cap, value); }
  static void transpose(Vec* r) {
    Vec t[16], u[16];
    // Pairs of rows interleaved within each 128-bit block...
    for (int i = 0; i < 8; ++i) {
      t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
      t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    // ...then quads: u[4i + j] holds, in block q, column 4q + j of rows 4i..4i+3...
    for (int i = 0; i < 4; ++i) {
      u[4 * i + 0] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
      u[4 * i + 1] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
      u[4 * i + 2] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
      u[4 * i + 3] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
    }
    // ...then a 4 x 4 transpose of the 128-bit blocks.
    for (int j = 0; j < 4; ++j) {
      const Vec a = u[j], b = u[4 + j], c = u[8 + j], d = u[12 + j];
      const Vec ab01 = _mm512_shuffle_f32x4(a, b, 0x44), ab23 = _mm512_shuffle_f32x4(a, b, 0xEE);
      const Vec cd01 = _mm512_shuffle_f32x4(c, d, 0x44), cd23 = _mm512_shuffle_f32x4(c, d, 0xEE);
      r[j] = _mm512_shuffle_f32x4(ab01, cd01, 0x88);
      r[4 + j] = _mm512_shuffle_f32x4(ab01, cd01, 0xDD);
      r[8 + j] = _mm512_shuffle_f32x4(ab23, cd23, 0x88);
      r[12 + j] = _mm512_shuffle_f32x4(ab23, cd23, 0xDD);
    }
  }
};

}  // namespace

void sweepRowsAvx512(const LevelView& level, const SweepRows& rows, float* scratch) {
  sweepRows<Avx512Ops>(level, rows, scratch);
}

}  // namespace quillmar
#endif

// The fast sweep on SSE2: four lanes, the x86-64 baseline.
#if defined(__x86_64__)
#include <emmintrin.h>

#include "solver/fast_sweep_kernel.h"

namespace quillmar {
namespace {

struct Sse2Ops {
  static constexpr int kLanes = 4;
  using Vec = __m128;

  static Vec set1(float value) { return _mm_set1_ps(value); }
  static Vec load(const float* p) { return _mm_loadu_ps(p); }
  // The first n floats at p, fill in the other lanes.
  static Vec loadFirstOr(const float* p, int n, Vec fill) {
    alignas(16) float part[kLanes];
    _mm_store_ps(part, fill);
    for (int i = 0; i < n; ++i) part[i] = p[i];
    return _mm_load_ps(part);
  }
  static void store(float* p, Vec v) { _mm_storeu_ps(p, v); }
  static void storeFirst(float* p, Vec v, int n) {
    alignas(16) float part[kLanes];
    _mm_store_ps(part, v);
    for (int i = 0; i < n; ++i) p[i] = part[i];
  }
  static Vec add(Vec a, Vec b) { return _mm_add_ps(a, b); }
  static Vec sub(Vec a, Vec b) { return _mm_sub_ps(a, b); }
  static Vec mul(Vec a, Vec b) { return _mm_mul_ps(a, b); }
  static Vec div(Vec a, Vec b) { return _mm_div_ps(a, b); }
  // minps(a, b) is exactly (a < b) ? a : b, NaNs and signed zeros
  // included, so the operand order makes these the reference's comparisons.
  static Vec keepLess(Vec value, Vec current) { return _mm_min_ps(value, current); }
  static Vec capAt(Vec value, Vec cap) { return _mm_min_ps(cap, value); }
  static void transpose(Vec* r) { _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]); }
};

}  // namespace

void sweepRowsSse2(const LevelView& level, const SweepRows& rows, float* scratch) {
  sweepRows<Sse2Ops>(level, rows, scratch);
}

}  // namespace quillmar
#endif

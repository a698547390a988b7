// The fast sweep in plain C++: four lanes held in arrays, for any machine.
#include "solver/fast_sweep_kernel.h"

namespace quillmar {
namespace {

// Four-lane arithmetic for the kernel's templates, each Vec a plain array worked lane by lane. The
// kernel loads sums, transposes them so that one Vec holds one label of four messages, runs
// keepLess and capAt over the labels, then transposes back to store.
struct GenericOps {
  static constexpr int kLanes = 4;
  struct Vec {
    float lane[kLanes];
  };

  static Vec set1(float value) {
    Vec r;
    for (int i = 0; i < kLanes; ++i) r.lane[i] = value;
    return r;
  }
  static Vec load(const float* p) {
    Vec r;
    for (int i = 0; i < kLanes; ++i) r.lane[i] = p[i];
    return r;
  }
  // The first n floats at p, fill in the other lanes.
  static Vec loadFirstOr(const float* p, int n, const Vec& fill) {
    // With 6 labels the second block has n = 2: lanes 2 and 3 keep fill, and nothing past the
    // vector's end is read.
    Vec r = fill;
    for (int i = 0; i < n; ++i) r.lane[i] = p[i];
    return r;
  }
  static void store(float* p, const Vec& v) {
    for (int i = 0; i < kLanes; ++i) p[i] = v.lane[i];
  }
  static void storeFirst(float* p, const Vec& v, int n) {
    // Message vectors lie end to end, so writing all four lanes of a partial block would overwrite
    // the next pixel's first labels.
    for (int i = 0; i < n; ++i) p[i] = v.lane[i];
  }
  static Vec add(const Vec& a, const Vec& b) {
    Vec r;
    for (int i = 0; i < kLanes; ++i) r.lane[i] = a.lane[i] + b.lane[i];
    return r;
  }
  static Vec sub(const Vec& a, const Vec& b) {
    Vec r;
    for (int i = 0; i < kLanes; ++i) r.lane[i] = a.lane[i] - b.lane[i];
    return r;
  }
  static Vec mul(const Vec& a, const Vec& b) {
    Vec r;
    for (int i = 0; i < kLanes; ++i) r.lane[i] = a.lane[i] * b.lane[i];
    return r;
  }
  static Vec div(const Vec& a, const Vec& b) {
    Vec r;
    for (int i = 0; i < kLanes; ++i) r.lane[i] = a.lane[i] / b.lane[i];
    return r;
  }
  // (value < current) ? value : current
  static Vec keepLess(const Vec& value, const Vec& current) {
    // A NaN value compares false, so current stays; capAt instead lets a NaN value through.
    Vec r;
    for (int i = 0; i < kLanes; ++i)
      r.lane[i] = value.lane[i] < current.lane[i] ? value.lane[i] : current.lane[i];
    return r;
  }
  // (value > cap) ? cap : value
  static Vec capAt(const Vec& value, const Vec& cap) {
    Vec r;
    for (int i = 0; i < kLanes; ++i) r.lane[i] = value.lane[i] > cap.lane[i] ? cap.lane[i] : value.lane[i];
    return r;
  }
  static void transpose(Vec* rows) {
    for (int i = 0; i < kLanes; ++i) {
      // Starting above the diagonal swaps each pair once; a full loop would swap it back.
      for (int j = i + 1; j < kLanes; ++j) {
        const float swap = rows[i].lane[j];
        rows[i].lane[j] = rows[j].lane[i];
        rows[j].lane[i] = swap;
      }
    }
  }
};

}  // namespace

void sweepRowsGeneric(const LevelView& level, const SweepRows& rows, float* scratch) {
  sweepRows<GenericOps>(level, rows, scratch);
}

}  // namespace quillmar

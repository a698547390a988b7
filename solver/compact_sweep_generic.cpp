// The compact sweep in plain C++: the passes of the min-convolution one
// label at a time.
#include <algorithm>

#include "solver/compact_rows.h"

namespace quillmar {
namespace {

struct GenericOps {
  template <class Cost>
  static void message(std::uint8_t* dst, const Cost* cost, const std::uint8_t* s2, const std::uint8_t* s3,
                      const std::uint8_t* s4, int weight, const CompactLevel& level) {
    const int L = level.labels, P = level.stride, c = level.slope;
    int v[256 + 16];
    int m = kCompactPad;
    for (int k = 0; k < P; ++k) {
      v[k] = k < L ? int{cost[k]} + s2[k] + s3[k] + s4[k] : kCompactPad;
      m = std::min(m, v[k]);
    }
    for (int k = 1; k < P; ++k) v[k] = std::min(v[k], v[k - 1] + c);
    for (int k = P - 2; k >= 0; --k) v[k] = std::min(v[k], v[k + 1] + c);
    for (int k = 0; k < P; ++k) {
      const int out = std::min(v[k] - m, level.jump);
      dst[k] = static_cast<std::uint8_t>((out * weight + 128) >> 8);
    }
  }
};

}  // namespace

void compactRowsGeneric(const CompactLevel& level, int t, int y0, int y1) {
  compactRows<OneAtATime<GenericOps>>(level, t, y0, y1);
}

}  // namespace quillmar

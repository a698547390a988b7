// The compact sweep in plain C++, one pixel at a time.
#include <algorithm>

#include "solver/compact_rows.h"

namespace quillmar {
namespace {

struct GenericOps {
  static constexpr int kLanes = 1;
  static constexpr int kGroup = 1;
  using V = int;
  static V load(const std::uint8_t* p) { return *p; }
  static V load(const std::int16_t* p) { return *p; }
  static V load(const std::uint16_t* p) { return *p; }
  static V set1(int v) { return v; }
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V min(V a, V b) { return std::min(a, b); }
  static V weightOf(V w) { return w; }
  // Adding 128, half of 256, rounds to nearest: v = 5 with w = 128 gives (640 + 128) >> 8 = 3, and
  // w = 256 returns v unchanged.
  static V weigh(V v, V w) { return (v * w + 128) >> 8; }
  // The cast keeps the low eight bits, while the vector paths' packus saturates, so results agree
  // across paths only for v in 0..255.
  static void store(std::uint8_t* p, V v) { *p = static_cast<std::uint8_t>(v); }
};

}  // namespace

void compactRowsGeneric(const CompactLevel& level, int t, int y0, int y1) {
  compactRows<GenericOps>(level, t, y0, y1);
}

}  // namespace quillmar

#pragma once
// The row loop of the compact sweep, shared by every instruction set: for
// each pixel of colour t, the four messages it receives, each from the
// sender's cost and the three messages the sender received from elsewhere.
// Ops::message(dst, cost, s2, s3, s4, weight, level) computes one message.
#include <cstddef>
#include <cstdint>

#include "solver/compact_solver.h"

namespace quillmar {

template <class Ops, class Cost>
void compactRowsOf(const CompactLevel& level, const Cost* cost, int t, int y0, int y1) {
  const int w = level.width, h = level.height;
  const std::size_t P = static_cast<std::size_t>(level.stride);
  std::uint8_t* const above = level.messages[0];
  std::uint8_t* const below = level.messages[1];
  std::uint8_t* const left = level.messages[2];
  std::uint8_t* const right = level.messages[3];
  const std::uint16_t* weights = level.weights;
  const auto weightOf = [weights](std::size_t i) { return weights ? int{weights[i]} : kCompactUnitWeight; };
  for (int y = y0; y < y1; ++y) {
    for (int x = (t + y) & 1; x < w; x += 2) {
      const std::size_t idx = static_cast<std::size_t>(y) * w + x;
      const std::size_t at = idx * P;
      if (y > 0) {
        const std::size_t n = idx - w, s = n * P;
        Ops::message(above + at, cost + s, above + s, left + s, right + s, weightOf(n), level);
      }
      if (y < h - 1) {
        const std::size_t n = idx + w, s = n * P;
        Ops::message(below + at, cost + s, below + s, left + s, right + s, weightOf(n), level);
      }
      if (x > 0) {
        const std::size_t n = idx - 1, s = n * P;
        Ops::message(left + at, cost + s, left + s, above + s, below + s, weightOf(n), level);
      }
      if (x < w - 1) {
        const std::size_t n = idx + 1, s = n * P;
        Ops::message(right + at, cost + s, right + s, above + s, below + s, weightOf(n), level);
      }
    }
  }
}

template <class Ops>
void compactRows(const CompactLevel& level, int t, int y0, int y1) {
  if (level.cost8) {
    compactRowsOf<Ops>(level, level.cost8, t, y0, y1);
  } else {
    compactRowsOf<Ops>(level, level.cost16, t, y0, y1);
  }
}

}  // namespace quillmar

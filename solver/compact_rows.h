#pragma once
// The row loop of the compact sweep, shared by every instruction set. In a
// row, the pixels of colour t are one half of each line (compact_solver.h),
// so Ops::kLanes neighbouring ones form a vector, and so do the senders of
// each of their four messages: the same columns of the rows above and
// below, and the other half shifted by at most one for left and right.
// Each message then runs the labels in turn: the step-1 sums and the
// forward pass going up, the backward pass, truncation, minimum and weight
// coming down.
#include <cstddef>
#include <cstdint>

#include "solver/compact_solver.h"

namespace quillmar {

// Ops: kLanes (at most kCompactLanes), kGroup (kLanes * kGroup at most
// kCompactGroupPixels); V; load(const uint8_t*), load(const int16_t*) and
// loadWeights(const uint16_t*) giving lanes of 16-bit integers; set1, add,
// sub, min; weigh(v, w) = (v * w + 128) >> 8; store(uint8_t*, v) writing
// kLanes bytes; keep(int16_t*, v) and recall(const int16_t*) for the pass
// between the two directions.
template <class Ops, int G, class Cost>
inline void compactMessage(std::uint8_t* dst, const Cost* cost, const std::uint8_t* s2, const std::uint8_t* s3,
                           const std::uint8_t* s4, const std::uint16_t* weights, std::size_t line,
                           const CompactLevel& level, std::int16_t* pass) {
  using V = typename Ops::V;
  // G vectors side by side: their chains along the labels overlap, and
  // each line is read in whole cache lines.
  constexpr int n = Ops::kLanes;
  const int L = level.labels;
  const V c = Ops::set1(level.slope);
  V least[G], f[G], b[G];
  for (int g = 0; g < G; ++g) least[g] = f[g] = b[g] = Ops::set1(kCompactSumLimit);
  for (int k = 0; k < L; ++k) {
    const std::size_t at = static_cast<std::size_t>(k) * line;
    for (int g = 0; g < G; ++g) {
      const std::size_t i = at + g * n;
      const V sum = Ops::add(Ops::add(Ops::load(cost + i), Ops::load(s2 + i)),
                             Ops::add(Ops::load(s3 + i), Ops::load(s4 + i)));
      least[g] = Ops::min(least[g], sum);
      f[g] = k == 0 ? sum : Ops::min(sum, Ops::add(f[g], c));
      Ops::keep(pass + (k * G + g) * n, f[g]);
    }
  }
  const V jump = Ops::set1(level.jump);
  V w[G];
  for (int g = 0; g < G; ++g) w[g] = weights ? Ops::loadWeights(weights + g * n) : Ops::set1(kCompactUnitWeight);
  for (int k = L - 1; k >= 0; --k) {
    for (int g = 0; g < G; ++g) {
      const V here = Ops::recall(pass + (k * G + g) * n);
      b[g] = k == L - 1 ? here : Ops::min(here, Ops::add(b[g], c));
      V out = Ops::min(Ops::sub(b[g], least[g]), jump);
      if (weights) out = Ops::weigh(out, w[g]);
      Ops::store(dst + static_cast<std::size_t>(k) * line + g * n, out);
    }
  }
}

template <class Ops, class Cost>
void compactRowsOf(const CompactLevel& level, const Cost* cost, int t, int y0, int y1) {
  constexpr int n = Ops::kLanes * Ops::kGroup;
  const int w = level.width, h = level.height, L = level.labels, half = level.half;
  const std::size_t line = 2 * static_cast<std::size_t>(half);
  const std::size_t rowCells = line * L;
  std::uint8_t* const above = level.messages[0];
  std::uint8_t* const below = level.messages[1];
  std::uint8_t* const left = level.messages[2];
  std::uint8_t* const right = level.messages[3];
  const std::uint16_t* weights = level.weights;
  alignas(64) std::int16_t pass[256 * kCompactGroupPixels];  // labels times a group's pixels
  for (int y = y0; y < y1; ++y) {
    const int p = (t + y) & 1;  // the columns of colour t in this row: x = p, p + 2, ...
    const int count = (w - p + 1) / 2;
    const std::size_t row = static_cast<std::size_t>(y) * rowCells;
    // Offsets in a line of the pixels' own columns and of their left and
    // right neighbours' columns, for vector j = 0.
    const std::size_t own = static_cast<std::size_t>(p) * half;
    const std::size_t leftOf = p == 1 ? 0 : static_cast<std::size_t>(half) - 1;
    const std::size_t rightOf = p == 0 ? static_cast<std::size_t>(half) : 1;
    const std::uint16_t* weightRow = weights ? weights + static_cast<std::size_t>(y) * line : nullptr;
    const auto four = [&]<int G>(int j) {
      const std::size_t at = row + own + j;
      if (y > 0) {
        const std::size_t s = at - rowCells;
        compactMessage<Ops, G>(above + at, cost + s, above + s, left + s, right + s,
                            weights ? weightRow - line + own + j : nullptr, line, level, pass);
      }
      if (y < h - 1) {
        const std::size_t s = at + rowCells;
        compactMessage<Ops, G>(below + at, cost + s, below + s, left + s, right + s,
                            weights ? weightRow + line + own + j : nullptr, line, level, pass);
      }
      {
        const std::size_t s = row + leftOf + j;
        compactMessage<Ops, G>(left + at, cost + s, left + s, above + s, below + s,
                            weights ? weightRow + leftOf + j : nullptr, line, level, pass);
      }
      {
        const std::size_t s = row + rightOf + j;
        compactMessage<Ops, G>(right + at, cost + s, right + s, above + s, below + s,
                            weights ? weightRow + rightOf + j : nullptr, line, level, pass);
      }
    };
    // Whole groups, then single vectors up to the last pixel.
    const int vectors = (count + Ops::kLanes - 1) / Ops::kLanes * Ops::kLanes;
    int j = 0;
    for (; j + n <= vectors; j += n) four.template operator()<Ops::kGroup>(j);
    for (; j < vectors; j += Ops::kLanes) four.template operator()<1>(j);
    // The vectors also sent to the first column from its left and to the
    // last from its right, where no pixel is: those messages stay zero.
    if (p == 0) {
      for (int k = 0; k < L; ++k) left[row + static_cast<std::size_t>(k) * line] = 0;
    }
    if (((w - 1) & 1) == p) {
      const std::size_t last = row + own + static_cast<std::size_t>((w - 1) >> 1);
      for (int k = 0; k < L; ++k) right[last + static_cast<std::size_t>(k) * line] = 0;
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

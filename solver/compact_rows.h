#pragma once
// The row loop of the compact sweep, shared by every instruction set. A
// sweep updates the messages received by the pixels of colour t; it runs
// over their senders, the pixels of the other colour, which in a row are one
// half of each line (compact_solver.h). Ops::kLanes neighbouring senders form
// a vector, and so do the receivers of each of their four messages: the same
// columns of the rows above and below, and the other half shifted by at most
// one for left and right. Each sender's cost and four incoming messages are
// read once per label; each outgoing message sums the cost and the three
// messages that did not come from its receiver, exactly as the receiver
// would have summed them. The labels go up for the sums and the forward
// passes of all four messages, then down for the backward passes,
// truncation, minimum and the sender's weight.
// The truncated-quadratic cost (compactSendQuadratic, and its pair in
// bytes) instead keeps every label's sums and takes, label by label, the
// least over the labels within the truncation radius.
//
// A sweep reads only the senders' halves and writes only the receivers'
// (and the padding past them), so the rows may be split between threads:
// the row above's fromBelow and the row below's fromAbove are written by
// this row's task alone.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "solver/compact_solver.h"

namespace quillmar {

// Ops: kLanes (dividing kCompactLanes), kGroup; V; load(const uint8_t*), load(const int16_t*) and
// load(const uint16_t*) giving lanes of 16-bit integers; set1, add, sub,
// min; weigh(v, weightOf(w)) = (v * w + 128) >> 8; store(uint8_t*, v)
// writing kLanes bytes.
//
// Messages out: 0 to the pixel above (into its fromBelow), 1 below (into
// fromAbove), 2 to the left (into fromRight), 3 to the right (into
// fromLeft). Up and Down say whether those receivers exist.
template <class Ops, int G, bool Up, bool Down, class Cost>
inline void compactSend(std::uint8_t* const out[4], const Cost* cost, const std::uint8_t* above,
                        const std::uint8_t* below, const std::uint8_t* left, const std::uint8_t* right,
                        const std::uint16_t* weights, std::size_t line, const CompactLevel& level,
                        typename Ops::V* pass) {
  using V = typename Ops::V;
  constexpr int n = Ops::kLanes;
  constexpr bool has[4] = {Up, Down, true, true};
  const int L = level.labels;
  const V c = Ops::set1(level.slope);
  V least[4][G], f[4][G];
  for (int d = 0; d < 4; ++d)
    for (int g = 0; g < G; ++g) least[d][g] = f[d][g] = Ops::set1(kCompactSumLimit);
  for (int k = 0; k < L; ++k) {
    const std::size_t at = static_cast<std::size_t>(k) * line;
    for (int g = 0; g < G; ++g) {
      const std::size_t i = at + g * n;
      const V a = Ops::load(above + i), b = Ops::load(below + i);
      const V l = Ops::load(left + i), r = Ops::load(right + i);
      const V own = Ops::load(cost + i);
      const V across = Ops::add(own, Ops::add(l, r)), along = Ops::add(own, Ops::add(a, b));
      // The sum without the receiver's own message to this pixel.
      const V h[4] = {Ops::add(across, b), Ops::add(across, a), Ops::add(along, r), Ops::add(along, l)};
      for (int d = 0; d < 4; ++d) {
        if (!has[d]) continue;
        least[d][g] = Ops::min(least[d][g], h[d]);
        f[d][g] = k == 0 ? h[d] : Ops::min(h[d], Ops::add(f[d][g], c));
        pass[(k * 4 + d) * G + g] = f[d][g];
      }
    }
  }
  const V jump = Ops::set1(level.jump);
  V w[G];
  for (int g = 0; g < G; ++g)
    w[g] = Ops::weightOf(weights ? Ops::load(weights + g * n) : Ops::set1(kCompactUnitWeight));
  for (int k = L - 1; k >= 0; --k) {
    const std::size_t at = static_cast<std::size_t>(k) * line;
    for (int d = 0; d < 4; ++d) {
      if (!has[d]) continue;
      for (int g = 0; g < G; ++g) {
        const V here = pass[(k * 4 + d) * G + g];
        V& back = f[d][g];  // the forward pass is done with: its registers carry the backward one
        back = k == L - 1 ? here : Ops::min(here, Ops::add(back, c));
        V v = Ops::min(Ops::sub(back, least[d][g]), jump);
        if (weights) v = Ops::weigh(v, w[g]);
        Ops::store(out[d] + at + g * n, v);
      }
    }
  }
}

// The largest label distance r whose quadratic cost slope * r^2 stays below
// the jump, at most L - 1: labels further apart cost the jump, which the
// truncation gives anyway. -1 for slope 0, where every value is the minimum.
inline int compactQuadraticRadius(int slope, int jump, int L) {
  if (slope <= 0) return -1;
  int r = 0;
  while (r + 1 < L && slope * (r + 1) * (r + 1) < jump) ++r;
  return r;
}

// The messages of G vectors of senders with the truncated-quadratic cost:
// the sums of every label into pass and their minima, then for each label a
// the least of sum[b] + slope * (a - b)^2 over |a - b| <= radius, the
// minimum subtracted and capped at the jump (where every farther label
// lands). Exact in 16 bits: sums stay below kCompactSumLimit and a cost
// within the radius below the jump. O(L * (2 * radius + 1)) per message,
// with radius <= 15 for jump <= 255.
template <class Ops, int G, bool Up, bool Down, class Cost>
inline void compactSendQuadratic(std::uint8_t* const out[4], const Cost* cost, const std::uint8_t* above,
                                 const std::uint8_t* below, const std::uint8_t* left, const std::uint8_t* right,
                                 const std::uint16_t* weights, std::size_t line, const CompactLevel& level, int radius,
                                 typename Ops::V* pass) {
  using V = typename Ops::V;
  constexpr int n = Ops::kLanes;
  constexpr bool has[4] = {Up, Down, true, true};
  const int L = level.labels;
  V least[4][G];
  for (int d = 0; d < 4; ++d)
    for (int g = 0; g < G; ++g) least[d][g] = Ops::set1(kCompactSumLimit);
  for (int k = 0; k < L; ++k) {
    const std::size_t at = static_cast<std::size_t>(k) * line;
    for (int g = 0; g < G; ++g) {
      const std::size_t i = at + g * n;
      const V a = Ops::load(above + i), b = Ops::load(below + i);
      const V l = Ops::load(left + i), r = Ops::load(right + i);
      const V own = Ops::load(cost + i);
      const V across = Ops::add(own, Ops::add(l, r)), along = Ops::add(own, Ops::add(a, b));
      const V h[4] = {Ops::add(across, b), Ops::add(across, a), Ops::add(along, r), Ops::add(along, l)};
      for (int d = 0; d < 4; ++d) {
        if (!has[d]) continue;
        least[d][g] = Ops::min(least[d][g], h[d]);
        pass[(k * 4 + d) * G + g] = h[d];
      }
    }
  }
  V step[16];  // slope * distance^2 for distances 1..radius
  for (int r = 1; r <= radius; ++r) step[r] = Ops::set1(level.slope * r * r);
  const V jump = Ops::set1(level.jump);
  V w[G];
  for (int g = 0; g < G; ++g)
    w[g] = Ops::weightOf(weights ? Ops::load(weights + g * n) : Ops::set1(kCompactUnitWeight));
  for (int a = 0; a < L; ++a) {
    const int lower = std::min(radius, a), upper = std::min(radius, L - 1 - a);
    for (int d = 0; d < 4; ++d) {
      if (!has[d]) continue;
      for (int g = 0; g < G; ++g) {
        V best = least[d][g];  // slope 0 (radius -1): every value is the minimum
        if (radius >= 0) {
          best = pass[(a * 4 + d) * G + g];
          for (int r = 1; r <= lower; ++r) best = Ops::min(best, Ops::add(pass[((a - r) * 4 + d) * G + g], step[r]));
          for (int r = 1; r <= upper; ++r) best = Ops::min(best, Ops::add(pass[((a + r) * 4 + d) * G + g], step[r]));
        }
        V v = Ops::min(Ops::sub(best, least[d][g]), jump);
        if (weights) v = Ops::weigh(v, w[g]);
        Ops::store(out[d] + static_cast<std::size_t>(a) * line + g * n, v);
      }
    }
  }
}

// The forward passes of a pair of vectors' four messages into pass, both
// vectors in one pass over the labels, and their minima into least[d][h].
template <class Ops, bool Up, bool Down, class Cost>
inline void compactForwardPair(const Cost* cost, const std::uint8_t* above, const std::uint8_t* below,
                               const std::uint8_t* left, const std::uint8_t* right, std::size_t line, int L,
                               typename Ops::V c, typename Ops::V* __restrict pass, typename Ops::V (*least)[2]) {
  using V = typename Ops::V;
  constexpr int n = Ops::kLanes;
  constexpr bool has[4] = {Up, Down, true, true};
  V f[4][2], m[4][2];
  for (int d = 0; d < 4; ++d) m[d][0] = m[d][1] = f[d][0] = f[d][1] = Ops::set1(kCompactSumLimit);
  for (int k = 0; k < L; ++k) {
    const std::size_t i = static_cast<std::size_t>(k) * line;
    for (int g = 0; g < 2; ++g) {
      const V a = Ops::load(above + i + g * n), b = Ops::load(below + i + g * n);
      const V l = Ops::load(left + i + g * n), r = Ops::load(right + i + g * n);
      const V own = Ops::load(cost + i + g * n);
      const V across = Ops::add(own, Ops::add(l, r)), along = Ops::add(own, Ops::add(a, b));
      const V h[4] = {Ops::add(across, b), Ops::add(across, a), Ops::add(along, r), Ops::add(along, l)};
      for (int d = 0; d < 4; ++d) {
        if (!has[d]) continue;
        m[d][g] = Ops::min(m[d][g], h[d]);
        f[d][g] = Ops::min(h[d], Ops::add(f[d][g], c));  // f starts high enough that k = 0 gives h
        pass[(k * 4 + d) * 2 + g] = f[d][g];
      }
    }
  }
  for (int d = 0; d < 4; ++d) least[d][0] = m[d][0], least[d][1] = m[d][1];
}

// The same messages for a pair of vectors (2 * kLanes senders) on paths
// whose Ops also work in bytes (kPairs; below). The forward passes and the
// minima run in 16-bit lanes, both vectors of the pair together (which
// reads each input line once: 4-7 % faster than one vector after the
// other). The backward pass then runs in bytes, 2 * kLanes lanes at once,
// on min(f - least, 255): f >= least, and with b = min(B, 255) for the
// exact backward value B, min(min(f - least, 255), min(b + slope, 255)) is
// min(B', 255) for the next one, so saturating byte arithmetic keeps every
// value up to 255 exact, and jump <= 255 cuts the rest away.
//
// Ops for bytes: pack(v0, v1), the bytes of the pair's two vectors (at p
// and p + kLanes) saturated to 0..255, in whatever lane order, as long as
// store8 (2 * kLanes bytes) writes them back in memory order and
// weighPair(v, factor(w0), factor(w1)) weighs each byte with its own
// weight; B, set8, adds8 (saturating), min8; allUnit(p), whether the
// pair's weights at p are all kCompactUnitWeight.
template <class Ops, bool Up, bool Down, bool Weighted, class Cost>
inline void compactSendPair(std::uint8_t* const out[4], const Cost* cost, const std::uint8_t* above,
                            const std::uint8_t* below, const std::uint8_t* left, const std::uint8_t* right,
                            const std::uint16_t* weights, std::size_t line, const CompactLevel& level,
                            typename Ops::V* pass) {
  using V = typename Ops::V;
  using B = typename Ops::B;
  constexpr bool has[4] = {Up, Down, true, true};
  const int L = level.labels;
  const V c = Ops::set1(level.slope);
  V least[4][2];
  compactForwardPair<Ops, Up, Down>(cost, above, below, left, right, line, L, c, pass, least);
  const B c8 = Ops::set8(level.slope), jump = Ops::set8(level.jump);
  V w0{}, w1{};
  if constexpr (Weighted) {
    w0 = Ops::factor(Ops::load(weights));
    w1 = Ops::factor(Ops::load(weights + Ops::kLanes));
  }
  B back[4];
  for (int d = 0; d < 4; ++d) back[d] = Ops::set8(255);  // k = L - 1 takes its own value
  for (int k = L - 1; k >= 0; --k) {
    for (int d = 0; d < 4; ++d) {
      if (!has[d]) continue;
      const B here =
          Ops::pack(Ops::sub(pass[(k * 4 + d) * 2], least[d][0]), Ops::sub(pass[(k * 4 + d) * 2 + 1], least[d][1]));
      back[d] = Ops::min8(here, Ops::adds8(back[d], c8));
      B v = Ops::min8(back[d], jump);
      if constexpr (Weighted) v = Ops::weighPair(v, w0, w1);
      Ops::store8(out[d] + static_cast<std::size_t>(k) * line, v);
    }
  }
}

// The truncated-quadratic messages of a pair of vectors on paths whose Ops
// work in bytes: the sums and minima in 16-bit lanes as in
// compactForwardPair, then the least over the radius in bytes, 2 * kLanes
// lanes at once, on min(sum - least, 255): adding the cost with saturation
// gives min(sum - least + cost, 255), so the least of those is the exact
// value or 255, and the jump (<= 255) cuts the rest away.
template <class Ops, bool Up, bool Down, bool Weighted, class Cost>
inline void compactSendQuadraticPair(std::uint8_t* const out[4], const Cost* cost, const std::uint8_t* above,
                                     const std::uint8_t* below, const std::uint8_t* left, const std::uint8_t* right,
                                     const std::uint16_t* weights, std::size_t line, const CompactLevel& level,
                                     int radius, typename Ops::V* pass) {
  using V = typename Ops::V;
  using B = typename Ops::B;
  constexpr int n = Ops::kLanes;
  constexpr bool has[4] = {Up, Down, true, true};
  const int L = level.labels;
  V least[4][2];
  for (int d = 0; d < 4; ++d) least[d][0] = least[d][1] = Ops::set1(kCompactSumLimit);
  for (int k = 0; k < L; ++k) {
    const std::size_t i = static_cast<std::size_t>(k) * line;
    for (int g = 0; g < 2; ++g) {
      const V a = Ops::load(above + i + g * n), b = Ops::load(below + i + g * n);
      const V l = Ops::load(left + i + g * n), r = Ops::load(right + i + g * n);
      const V own = Ops::load(cost + i + g * n);
      const V across = Ops::add(own, Ops::add(l, r)), along = Ops::add(own, Ops::add(a, b));
      const V h[4] = {Ops::add(across, b), Ops::add(across, a), Ops::add(along, r), Ops::add(along, l)};
      for (int d = 0; d < 4; ++d) {
        if (!has[d]) continue;
        least[d][g] = Ops::min(least[d][g], h[d]);
        pass[(k * 4 + d) * 2 + g] = h[d];
      }
    }
  }
  // The bytes of each label and direction take the place of its first
  // 16-bit vector, read before it is written.
  B* const bytes = reinterpret_cast<B*>(pass);
  static_assert(sizeof(B) == sizeof(V));
  for (int k = 0; k < L; ++k)
    for (int d = 0; d < 4; ++d) {
      if (!has[d]) continue;
      const int at = (k * 4 + d) * 2;
      bytes[at] = Ops::pack(Ops::sub(pass[at], least[d][0]), Ops::sub(pass[at + 1], least[d][1]));
    }
  B step[16];  // slope * distance^2 for distances 1..radius, below the jump
  for (int r = 1; r <= radius; ++r) step[r] = Ops::set8(level.slope * r * r);
  const B jump = Ops::set8(level.jump), zero = Ops::set8(0);
  V w0{}, w1{};
  if constexpr (Weighted) {
    w0 = Ops::factor(Ops::load(weights));
    w1 = Ops::factor(Ops::load(weights + n));
  }
  for (int a = 0; a < L; ++a) {
    const int lower = std::min(radius, a), upper = std::min(radius, L - 1 - a);
    for (int d = 0; d < 4; ++d) {
      if (!has[d]) continue;
      B best = zero;  // slope 0 (radius -1): every value is the minimum
      if (radius >= 0) {
        best = bytes[(a * 4 + d) * 2];
        for (int r = 1; r <= lower; ++r) best = Ops::min8(best, Ops::adds8(bytes[((a - r) * 4 + d) * 2], step[r]));
        for (int r = 1; r <= upper; ++r) best = Ops::min8(best, Ops::adds8(bytes[((a + r) * 4 + d) * 2], step[r]));
      }
      B v = Ops::min8(best, jump);
      if constexpr (Weighted) v = Ops::weighPair(v, w0, w1);
      Ops::store8(out[d] + static_cast<std::size_t>(a) * line, v);
    }
  }
}

template <class Ops>
concept CompactPairOps = requires { Ops::kPairs; };

// Quadratic: the level's cost is the truncated-quadratic one, a template
// argument so that the linear rows keep their loops as they are.
template <class Ops, bool Quadratic, class Cost>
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
  // The forward passes of a group's (or a pair's) four messages, every label.
  constexpr int perMessage = CompactPairOps<Ops> ? std::max(2, Ops::kGroup) : Ops::kGroup;
  alignas(64) unsigned char passBytes[256 * 4 * perMessage * sizeof(typename Ops::V)];
  typename Ops::V* const pass = reinterpret_cast<typename Ops::V*>(passBytes);
  const int radius = Quadratic ? compactQuadraticRadius(level.slope, level.jump, L) : 0;
  for (int y = y0; y < y1; ++y) {
    const int p = (t + y) & 1;  // the receivers' columns in this row: x = p, p + 2, ...
    const int q = p ^ 1;        // the senders': x = 2j + q for j = 0, 1, ...
    const int count = (w - q + 1) / 2;
    const std::size_t row = static_cast<std::size_t>(y) * rowCells;
    const std::size_t own = static_cast<std::size_t>(q) * half;
    // Sender j's left neighbour 2j + q - 1 and right one 2j + q + 1 lie in
    // the receivers' half at j + q - 1 and j + q; for q = 0 the first
    // sender's left one is the padding just before the odd half.
    const std::size_t toRight = static_cast<std::size_t>(p) * half + q;
    const std::size_t toLeft = toRight - 1;
    const bool up = y > 0, down = y < h - 1;
    // Where the senders from j on send their four messages, and their weights.
    const auto targetsOf = [&](int j) {
      const std::size_t at = row + own + j;
      return std::array<std::uint8_t*, 4>{up ? below + at - rowCells : nullptr, down ? above + at + rowCells : nullptr,
                                          right + row + toLeft + j, left + row + toRight + j};
    };
    const auto weightsOf = [&](int j) {
      return weights ? weights + static_cast<std::size_t>(y) * line + own + j : nullptr;
    };
    // f.template operator()<Up, Down>() for this row's receivers above and below.
    const auto withEdges = [&](const auto& f) {
      if (up && down) {
        f.template operator()<true, true>();
      } else if (up) {
        f.template operator()<true, false>();
      } else if (down) {
        f.template operator()<false, true>();
      } else {
        f.template operator()<false, false>();
      }
    };
    const auto send = [&]<int G>(int j) {
      const std::size_t at = row + own + j;
      const auto out = targetsOf(j);
      const std::uint16_t* weight = weightsOf(j);
      withEdges([&]<bool U, bool D>() {
        if constexpr (Quadratic) {
          compactSendQuadratic<Ops, G, U, D>(out.data(), cost + at, above + at, below + at, left + at, right + at,
                                             weight, line, level, radius, pass);
        } else {
          compactSend<Ops, G, U, D>(out.data(), cost + at, above + at, below + at, left + at, right + at, weight, line,
                                    level, pass);
        }
      });
    };
    if constexpr (CompactPairOps<Ops>) {
      const auto sendPair = [&](int j) {
        const std::size_t at = row + own + j;
        const auto out = targetsOf(j);
        const std::uint16_t* weight = weightsOf(j);
        // Senders that all pass their messages unchanged skip the weighing.
        const bool weighted = weight && !Ops::allUnit(weight);
        withEdges([&]<bool U, bool D>() {
          if constexpr (Quadratic) {
            if (weighted) {
              compactSendQuadraticPair<Ops, U, D, true>(out.data(), cost + at, above + at, below + at, left + at,
                                                        right + at, weight, line, level, radius, pass);
            } else {
              compactSendQuadraticPair<Ops, U, D, false>(out.data(), cost + at, above + at, below + at, left + at,
                                                         right + at, weight, line, level, radius, pass);
            }
          } else if (weighted) {
            compactSendPair<Ops, U, D, true>(out.data(), cost + at, above + at, below + at, left + at, right + at,
                                             weight, line, level, pass);
          } else {
            compactSendPair<Ops, U, D, false>(out.data(), cost + at, above + at, below + at, left + at, right + at,
                                              weight, line, level, pass);
          }
        });
      };
      // Pairs of vectors up to the last sender. A pair runs only where
      // more than a vector's worth of senders is left, so the senders
      // rounded up to kCompactLanes (a multiple of kLanes) reach to its
      // end: it stays within the padded half.
      constexpr int pair = 2 * Ops::kLanes;
      static_assert(kCompactLanes % Ops::kLanes == 0);
      // A last vector's worth of senders goes alone, in 16-bit lanes.
      int j = 0;
      for (; j + Ops::kLanes < count; j += pair) sendPair(j);
      if (j < count) send.template operator()<1>(j);
    } else {
      // Whole groups, then single vectors up to the last sender.
      const int vectors = (count + Ops::kLanes - 1) / Ops::kLanes * Ops::kLanes;
      int j = 0;
      for (; j + n <= vectors; j += n) send.template operator()<Ops::kGroup>(j);
      for (; j < vectors; j += Ops::kLanes) send.template operator()<1>(j);
    }
    // No pixel sends to the first column from its left, nor to the last
    // from its right (a vector's lane past the last sender may have
    // written there): both messages stay zero.
    if (p == 0) {
      for (int k = 0; k < L; ++k) left[row + static_cast<std::size_t>(k) * line] = 0;
    }
    if (((w - 1) & 1) == p) {
      const std::size_t last = row + static_cast<std::size_t>(p) * half + static_cast<std::size_t>((w - 1) >> 1);
      for (int k = 0; k < L; ++k) right[last + static_cast<std::size_t>(k) * line] = 0;
    }
  }
}

template <class Ops>
void compactRows(const CompactLevel& level, int t, int y0, int y1) {
  if (level.kind == SmoothnessKind::truncatedQuadratic) {
    if (level.cost8) {
      compactRowsOf<Ops, true>(level, level.cost8, t, y0, y1);
    } else {
      compactRowsOf<Ops, true>(level, level.cost16, t, y0, y1);
    }
  } else if (level.cost8) {
    compactRowsOf<Ops, false>(level, level.cost8, t, y0, y1);
  } else {
    compactRowsOf<Ops, false>(level, level.cost16, t, y0, y1);
  }
}

}  // namespace quillmar

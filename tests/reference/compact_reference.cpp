/*
 * Solves a labelling problem by min-sum belief propagation on a four-level pyramid, in plain
 * integer loops. Costs and boundary strengths are gathered from fine to coarse, then messages are
 * refined from the coarsest level to the full grid, each level starting from the one above it.
 * referenceMessage computes one message, and referenceSolve calls it for the neighbours of each
 * pixel. Labels are read from the full-grid beliefs once the last sweep is done.
 */
#include "tests/reference/compact_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "solver/compact_solver.h"

namespace quillmar {

void referenceMessage(int* dst, const int* s1, const int* s2, const int* s3, const int* s4, int L, int slope, int jump,
                      int weight, SmoothnessKind kind) {
  std::vector<int> v(L);
  int m = INT32_MAX;
  for (int k = 0; k < L; ++k) {
    v[k] = s1[k] + s2[k] + s3[k] + s4[k];
    m = std::min(m, v[k]);
  }
  if (kind == SmoothnessKind::truncatedQuadratic) {
    // The minimum must run over the untouched sums, since v is overwritten label by label.
    const std::vector<int> sums = v;
    for (int a = 0; a < L; ++a)
      for (int b = 0; b < L; ++b) v[a] = std::min(v[a], sums[b] + slope * (a - b) * (a - b));
  } else {
    // The upward pass carries low values to higher labels, the downward pass to lower ones: with
    // slope 1, sums 5 0 5 become 5 0 1, then 1 0 1.
    for (int k = 1; k < L; ++k) v[k] = std::min(v[k], v[k - 1] + slope);
    for (int k = L - 2; k >= 0; --k) v[k] = std::min(v[k], v[k + 1] + slope);
  }
  for (int k = 0; k < L; ++k) {
    const int normalised = std::min(v[k], m + jump) - m;
    // The value is never negative for a non-negative jump, so adding half the divisor rounds
    // halves up: 5 at weight 128 gives 768 / 256 = 3. Weight 256 changes nothing.
    dst[k] = (normalised * weight + 128) / 256;  // rounded to the nearest
  }
}

Reference referenceSolve(const CompactProblem& p) {
  const int L = p.labels;
  int w[4], h[4];
  w[0] = p.width;
  h[0] = p.height;
  for (int l = 1; l < 4; ++l) {
    // Rounding up gives an odd last column or row a parent of its own: width 5 goes to 3, 2, 1.
    w[l] = (w[l - 1] + 1) / 2;
    h[l] = (h[l - 1] + 1) / 2;
  }
  std::vector<int> cost[4], msg[4][4];
  std::vector<float> strength[4];
  std::vector<int> weight[4];
  cost[0] = p.costs;
  strength[0] = p.strength;
  for (int l = 1; l < 4; ++l) {
    cost[l].assign(static_cast<std::size_t>(w[l]) * h[l] * L, 0);
    if (p.bounds) strength[l].assign(static_cast<std::size_t>(w[l]) * h[l], 0.0f);
    for (int y = 0; y < h[l - 1]; ++y) {
      for (int x = 0; x < w[l - 1]; ++x) {
        const int child = y * w[l - 1] + x, parent = (y / 2) * w[l] + x / 2;
        if (p.bounds && strength[l - 1][child] > strength[l][parent]) strength[l][parent] = strength[l - 1][child];
        for (int k = 0; k < L; ++k) cost[l][parent * L + k] += cost[l - 1][child * L + k];
      }
    }
  }
  for (int l = 0; l < 4; ++l) {
    if (p.bounds) {
      weight[l].resize(strength[l].size());
      for (std::size_t i = 0; i < strength[l].size(); ++i) weight[l][i] = compactWeight(strength[l][i]);
    }
    for (auto& kind : msg[l]) kind.assign(static_cast<std::size_t>(w[l]) * h[l] * L, 0);
  }
  for (int e = 3; e >= 0; --e) {
    if (e < 3) {
      for (int y = 0; y < h[e]; ++y)
        for (int x = 0; x < w[e]; ++x)
          for (int kind = 0; kind < 4; ++kind)
            for (int k = 0; k < L; ++k)
              msg[e][kind][(y * w[e] + x) * L + k] = msg[e + 1][kind][((y / 2) * w[e + 1] + x / 2) * L + k];
    }
    auto& [above, below, left, right] = msg[e];
    const int W = w[e], H = h[e];
    const auto at = [L](std::vector<int>& v, int i) { return v.data() + i * L; };
    const auto wOf = [&](int i) { return p.bounds ? weight[e][i] : 256; };
    const int sweeps = e == 0 && p.fullGridSweeps >= 0 ? p.fullGridSweeps : p.sweeps;
    for (int t = 0; t < sweeps; ++t) {
      for (int y = 0; y < H; ++y) {
        // Only pixels with x + y of the same parity as t are written, and they read neighbours of
        // the other parity, so the visiting order within a sweep cannot change the result.
        for (int x = (t + y) % 2; x < W; x += 2) {
          const int i = y * W + x;
          // The neighbour's own message from this pixel is left out of the sum, and the weight is
          // the sending neighbour's.
          if (y > 0)
            referenceMessage(at(above, i), at(cost[e], i - W), at(above, i - W), at(left, i - W), at(right, i - W), L,
                             p.slope, p.jump, wOf(i - W), p.kind);
          if (y < H - 1)
            referenceMessage(at(below, i), at(cost[e], i + W), at(below, i + W), at(left, i + W), at(right, i + W), L,
                             p.slope, p.jump, wOf(i + W), p.kind);
          if (x > 0)
            referenceMessage(at(left, i), at(cost[e], i - 1), at(left, i - 1), at(above, i - 1), at(below, i - 1), L,
                             p.slope, p.jump, wOf(i - 1), p.kind);
          if (x < W - 1)
            referenceMessage(at(right, i), at(cost[e], i + 1), at(right, i + 1), at(above, i + 1), at(below, i + 1), L,
                             p.slope, p.jump, wOf(i + 1), p.kind);
        }
      }
    }
  }
  Reference r;
  const int n = p.width * p.height;
  r.labels.resize(n);
  r.around.assign(3 * static_cast<std::size_t>(n), 1e32f);
  std::vector<int> belief(L);
  for (int i = 0; i < n; ++i) {
    int best = 0, bestValue = INT32_MAX;
    // Going downwards with a strict comparison gives ties to the higher label: equal beliefs at 1
    // and 3 yield 3.
    for (int k = L - 1; k >= 0; --k) {
      belief[k] = cost[0][i * L + k] + msg[0][0][i * L + k] + msg[0][1][i * L + k] + msg[0][2][i * L + k] +
                  msg[0][3][i * L + k];
      if (belief[k] < bestValue) {
        bestValue = belief[k];
        best = k;
      }
    }
    r.labels[i] = static_cast<std::uint8_t>(best);
    for (int d = -1; d <= 1; ++d)
      if (best + d >= 0 && best + d < L) r.around[3 * i + d + 1] = static_cast<float>(belief[best + d]);
  }
  return r;
}

}  // namespace quillmar

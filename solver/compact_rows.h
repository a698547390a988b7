#pragma once
// The row loop of the compact sweep, shared by every instruction set: for
// each pixel of colour t, the four messages it receives, each from the
// sender's cost and the three messages the sender received from elsewhere.
#include <cstddef>
#include <cstdint>

#include "solver/compact_solver.h"

namespace quillmar {

// One message: where it goes, the sender's cost, the three messages the
// sender received from elsewhere, and the sender's weight.
template <class Cost>
struct CompactJob {
  std::uint8_t* dst;
  const Cost* cost;
  const std::uint8_t* s2;
  const std::uint8_t* s3;
  const std::uint8_t* s4;
  int weight;
};

// Ops::messages<n>(jobs, level) computes n independent messages; kernels
// that take one at a time get them one by one.
template <class Ops>
struct OneAtATime {
  template <int n, class Cost>
  static void messages(const CompactJob<Cost>* jobs, const CompactLevel& level) {
    for (int j = 0; j < n; ++j)
      Ops::message(jobs[j].dst, jobs[j].cost, jobs[j].s2, jobs[j].s3, jobs[j].s4, jobs[j].weight, level);
  }
};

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
  CompactJob<Cost> jobs[4];
  for (int y = y0; y < y1; ++y) {
    for (int x = (t + y) & 1; x < w; x += 2) {
      const std::size_t idx = static_cast<std::size_t>(y) * w + x;
      const std::size_t at = idx * P;
      int n = 0;
      if (y > 0) {
        const std::size_t i = idx - w, s = i * P;
        jobs[n++] = {above + at, cost + s, above + s, left + s, right + s, weightOf(i)};
      }
      if (y < h - 1) {
        const std::size_t i = idx + w, s = i * P;
        jobs[n++] = {below + at, cost + s, below + s, left + s, right + s, weightOf(i)};
      }
      if (x > 0) {
        const std::size_t i = idx - 1, s = i * P;
        jobs[n++] = {left + at, cost + s, left + s, above + s, below + s, weightOf(i)};
      }
      if (x < w - 1) {
        const std::size_t i = idx + 1, s = i * P;
        jobs[n++] = {right + at, cost + s, right + s, above + s, below + s, weightOf(i)};
      }
      int done = 0;
      for (; done + 2 <= n; done += 2) Ops::template messages<2>(jobs + done, level);
      if (done < n) Ops::template messages<1>(jobs + done, level);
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

#pragma once
// The fast sweep's kernel, written once over a small set of lane operations
// and compiled once per instruction set (fast_sweep_<path>.cpp). Everything
// here has internal linkage, so code built for a wide instruction set can
// never stand in for the same function of a narrower build.
//
// Messages are computed 4 x Ops::kLanes at a time: the four directions of
// kLanes pixels of the sweep's colour. Each lane holds one message, and the
// labels of a message run through the serial loops exactly as in the
// reference computeMessage. The sums of step 1 are formed in the messages'
// own layout and then transposed in blocks of kLanes x kLanes, so that a
// vector holds one label of kLanes messages; the results are transposed
// back before they are stored. Transposes only move values, so every
// message sees the same float operations, in the same order, as in the
// reference.
#include <cstdint>

#include "solver/belief_solver.h"
#include "solver/fast_sweep_rows.h"

namespace quillmar {
namespace {

constexpr int kDirections = 4;  // fromAbove, fromBelow, fromLeft, fromRight
constexpr int kTerms = 4;       // s1..s4 of computeMessage

// The messages of one group, by direction and lane: the four vectors that
// make each, where it is stored (null: not stored) and the weight it is
// scaled by. The four directions are independent chains through the serial
// passes, interleaved so that their latencies overlap.
struct MessageGroup {
  const float* terms[kDirections][kTerms][kMaxSweepLanes];
  float* target[kDirections][kMaxSweepLanes];
  alignas(64) float weight[kDirections][kMaxSweepLanes];
};

inline int paddedLabelsOf(int L) { return (L + kMaxSweepLanes - 1) / kMaxSweepLanes * kMaxSweepLanes; }

// Sets lane `lane` of direction d to the message that pixel (x, y) receives
// from that side.
inline void placeMessage(const LevelView& level, MessageGroup& group, int d, int lane, int x, int y) {
  const int w = level.width, h = level.height, L = level.labelCount;
  float* const* messages = level.messages;
  const float* dataCost = level.dataCost;
  const std::int64_t idx = static_cast<std::int64_t>(y) * w + x;

  // The sender, and which of the sender's messages are s2..s4.
  static constexpr int kSecond[kDirections] = {fromAbove, fromBelow, fromLeft, fromRight};
  static constexpr int kThird[kDirections] = {fromLeft, fromLeft, fromAbove, fromAbove};
  static constexpr int kFourth[kDirections] = {fromRight, fromRight, fromBelow, fromBelow};
  const bool present = d == fromAbove   ? y > 0
                       : d == fromBelow ? y < h - 1
                       : d == fromLeft  ? x > 0
                                        : x < w - 1;
  const std::int64_t sender = d == fromAbove   ? idx - w
                              : d == fromBelow ? idx + w
                              : d == fromLeft  ? idx - 1
                                               : idx + 1;

  if (present) {
    const std::int64_t from = sender * L;
    group.terms[d][0][lane] = dataCost + from;
    group.terms[d][1][lane] = messages[kSecond[d]] + from;
    group.terms[d][2][lane] = messages[kThird[d]] + from;
    group.terms[d][3][lane] = messages[kFourth[d]] + from;
    group.target[d][lane] = messages[d] + idx * L;
    group.weight[d][lane] = level.bound ? 1.0f - level.bound[sender] : 1.0f;
  } else {
    // No sender: the lane computes from the pixel's own data cost, which no
    // sweep writes, and its result is dropped.
    for (int term = 0; term < kTerms; ++term) group.terms[d][term][lane] = dataCost + idx * L;
    group.target[d][lane] = nullptr;
    group.weight[d][lane] = 1.0f;
  }
}

// A lane with no pixel repeats lane 0's inputs; its result is dropped.
inline void placeNothing(MessageGroup& group, int d, int lane) {
  for (int term = 0; term < kTerms; ++term) group.terms[d][term][lane] = group.terms[d][term][0];
  group.target[d][lane] = nullptr;
  group.weight[d][lane] = 1.0f;
}

// Runs computeMessage for every message of the group, then the boundary
// weights. scratch holds, per direction, paddedLabels rows of kLanes floats (row
// k is label k of every lane), then a staging area of kLanes vectors of
// paddedLabels floats.
template <class Ops>
void updateGroup(const LevelView& level, const MessageGroup& group, float* scratch) {
  using Vec = typename Ops::Vec;
  constexpr int V = Ops::kLanes;
  const int L = level.labelCount;
  const int paddedLabels = paddedLabelsOf(L);
  auto row = [&](int d, int k) { return scratch + (static_cast<std::int64_t>(d) * paddedLabels + k) * V; };
  float* staging = scratch + static_cast<std::int64_t>(kDirections) * paddedLabels * V;

  // Step 1, the sums ((s1 + s2) + s3) + s4, formed message by message and
  // read front to back, so that memory is walked in order, into the staging
  // area; then transposed from there into the rows.
  for (int d = 0; d < kDirections; ++d) {
    for (int lane = 0; lane < V; ++lane) {
      const float* s1 = group.terms[d][0][lane];
      const float* s2 = group.terms[d][1][lane];
      const float* s3 = group.terms[d][2][lane];
      const float* s4 = group.terms[d][3][lane];
      float* sums = staging + static_cast<std::int64_t>(lane) * paddedLabels;
      int k0 = 0;
      for (; k0 + V <= L; k0 += V) {
        Ops::store(sums + k0,
                   Ops::add(Ops::add(Ops::add(Ops::load(s1 + k0), Ops::load(s2 + k0)), Ops::load(s3 + k0)),
                            Ops::load(s4 + k0)));
      }
      if (k0 < L) {
        // The last, partial block: its lanes past L hold NaN; they become
        // padding rows, whose results are never stored.
        const int n = L - k0;
        const Vec nan = Ops::set1(__builtin_nanf(""));
        Ops::store(
            sums + k0,
            Ops::add(Ops::add(Ops::add(Ops::loadFirstOr(s1 + k0, n, nan), Ops::loadFirstOr(s2 + k0, n, nan)),
                              Ops::loadFirstOr(s3 + k0, n, nan)),
                     Ops::loadFirstOr(s4 + k0, n, nan)));
      }
    }
    for (int k0 = 0; k0 < L; k0 += V) {
      Vec rows[V];
#pragma GCC unroll 16
      for (int lane = 0; lane < V; ++lane)
        rows[lane] = Ops::load(staging + static_cast<std::int64_t>(lane) * paddedLabels + k0);
      Ops::transpose(rows);
      // A fixed count of rows keeps them in registers.
#pragma GCC unroll 16
      for (int j = 0; j < V; ++j) Ops::store(row(d, k0 + j), rows[j]);
    }
  }

  // The minimum of the sums (strict less-than from kHugeCost) and the
  // forward pass, label by label, the four directions interleaved.
  const Vec slope = Ops::set1(level.c_cost);
  Vec minimum[kDirections], previous[kDirections];
  for (int d = 0; d < kDirections; ++d) {
    previous[d] = Ops::load(row(d, 0));
    minimum[d] = Ops::keepLess(previous[d], Ops::set1(kHugeCost));
  }
  for (int k = 1; k < L; ++k) {
    for (int d = 0; d < kDirections; ++d) {
      const Vec sum = Ops::load(row(d, k));
      minimum[d] = Ops::keepLess(sum, minimum[d]);
      previous[d] = Ops::capAt(sum, Ops::add(previous[d], slope));
      Ops::store(row(d, k), previous[d]);
    }
  }

  // The backward pass; the truncation is applied to each value as the pass
  // leaves it, while the pass itself runs on the untruncated values.
  Vec limit[kDirections], next[kDirections];
  const Vec truncation = Ops::set1(level.d_cost);
  for (int d = 0; d < kDirections; ++d) {
    limit[d] = Ops::add(truncation, minimum[d]);
    next[d] = Ops::load(row(d, L - 1));
    Ops::store(row(d, L - 1), Ops::capAt(next[d], limit[d]));
  }
  for (int k = L - 2; k >= 0; --k) {
    for (int d = 0; d < kDirections; ++d) {
      next[d] = Ops::capAt(Ops::load(row(d, k)), Ops::add(next[d], slope));
      Ops::store(row(d, k), Ops::capAt(next[d], limit[d]));
    }
  }

  // The mean, summed in label order into one accumulator per message.
  Vec mean[kDirections];
  for (int d = 0; d < kDirections; ++d) mean[d] = Ops::set1(0.0f);
  for (int k = 0; k < L; ++k) {
    for (int d = 0; d < kDirections; ++d) mean[d] = Ops::add(mean[d], Ops::load(row(d, k)));
  }
  const Vec labelCount = Ops::set1(static_cast<float>(L));
  for (int d = 0; d < kDirections; ++d) mean[d] = Ops::div(mean[d], labelCount);

  // Subtract the mean, apply the weight, transpose back and store.
  const bool weighted = level.bound != nullptr;
  for (int d = 0; d < kDirections; ++d) {
    const Vec weight = Ops::load(group.weight[d]);
    float* const* target = group.target[d];
    for (int k0 = 0; k0 < L; k0 += V) {
      const int n = L - k0 < V ? L - k0 : V;
      Vec rows[V];
#pragma GCC unroll 16
      for (int j = 0; j < V; ++j) {
        // Rows past the last label hold padding; they end up in elements
        // that are not stored.
        rows[j] = Ops::sub(Ops::load(row(d, k0 + j)), mean[d]);
        if (weighted) rows[j] = Ops::mul(rows[j], weight);
      }
      Ops::transpose(rows);
      if (n == V) {
#pragma GCC unroll 16
        for (int lane = 0; lane < V; ++lane)
          if (target[lane]) Ops::store(target[lane] + k0, rows[lane]);
      } else {
#pragma GCC unroll 16
        for (int lane = 0; lane < V; ++lane)
          if (target[lane]) Ops::storeFirst(target[lane] + k0, rows[lane], n);
      }
    }
  }
}

// Updates every pixel of the sweep's colour in the rows and columns, Ops::kLanes
// pixels at a time in row-major order (a group may span rows).
template <class Ops>
void sweepRows(const LevelView& level, const SweepRows& rows, float* scratch) {
  constexpr int V = Ops::kLanes;
  MessageGroup group;
  int used = 0;
  const int endColumn = rows.endColumn < level.width ? rows.endColumn : level.width;
  for (int y = rows.first; y < rows.end; ++y) {
    for (int x = rows.firstColumn + ((rows.t + y + rows.firstColumn) & 1); x < endColumn; x += 2) {
      for (int d = 0; d < kDirections; ++d) placeMessage(level, group, d, used, x, y);
      if (++used == V) {
        updateGroup<Ops>(level, group, scratch);
        used = 0;
      }
    }
  }
  if (used > 0) {
    for (int lane = used; lane < V; ++lane) {
      for (int d = 0; d < kDirections; ++d) placeNothing(group, d, lane);
    }
    updateGroup<Ops>(level, group, scratch);
  }
}

}  // namespace
}  // namespace quillmar

#pragma once
// The fast sweep's kernel, written once over a small set of lane operations
// and compiled once per instruction set (fast_sweep_<path>.cpp). Everything
// here has internal linkage, so code built for a wide instruction set can
// never stand in for the same function of a narrower build.
//
// The kernel works from the senders: a group is Ops::kLanes pixels of the
// colour that sends in this sweep, and for each it computes the (up to) four
// messages it sends, one per direction. A sender's data cost and its four
// received vectors are read once for all four messages, where working from
// the receivers would read each of them three or four times, in different
// rows. Each lane holds one message, and the labels of a message run through
// the serial loops exactly as in the reference computeMessage. The sums of
// step 1 are formed in the messages' own layout and transposed in blocks of
// kLanes x kLanes, so that a vector holds one label of kLanes messages; the
// results are transposed back before they are stored. Transposes only move
// values, so every message sees the same float operations, in the same order,
// as in the reference.
#include <cstdint>

#include "solver/belief_solver.h"
#include "solver/fast_sweep_rows.h"
#include "solver/message_passing.h"
#include "solver/smoothness.h"

namespace quillmar {
namespace {

constexpr int kDirections = 4;  // the receiver's fromAbove, fromBelow, fromLeft, fromRight
constexpr int kTerms = 4;       // s1..s4 of computeMessage

// Which of the sender's vectors are s1..s4 of the message it sends in each
// direction: the message a pixel receives from above is computed from what
// the sender received from above, left and right.
constexpr int kTermOf[kDirections][kTerms] = {
    {dataCost, fromAbove, fromLeft, fromRight},
    {dataCost, fromBelow, fromLeft, fromRight},
    {dataCost, fromLeft, fromAbove, fromBelow},
    {dataCost, fromRight, fromAbove, fromBelow},
};

// The senders of one group, by lane: their five vectors (by MessageKind),
// where each of their four messages is stored (null: no receiver there, the
// result is dropped) and the weight their messages are scaled by.
struct SenderGroup {
  const float* source[kMessageKinds][kMaxSweepLanes];
  float* target[kDirections][kMaxSweepLanes];
  alignas(64) float weight[kMaxSweepLanes];
};

inline int paddedLabelsOf(int L) { return (L + kMaxSweepLanes - 1) / kMaxSweepLanes * kMaxSweepLanes; }

// Sets lane `lane` to the sender (x, y); fromStart: its messages are still
// those it starts from on the coarser level.
inline void placeSender(const LevelView& level, SenderGroup& group, int lane, int x, int y, bool fromStart) {
  const int w = level.width, h = level.height, L = level.labelCount;
  float* const* messages = level.messages;
  const std::int64_t idx = static_cast<std::int64_t>(y) * w + x;
  const std::int64_t at = idx * L;
  if (fromStart) {
    const std::int64_t parent = (static_cast<std::int64_t>(y / 2) * level.startWidth + x / 2) * L;
    for (int kind = 0; kind < kDirections; ++kind) group.source[kind][lane] = level.startMessages[kind] + parent;
  } else {
    for (int kind = 0; kind < kDirections; ++kind) group.source[kind][lane] = messages[kind] + at;
  }
  group.source[dataCost][lane] = level.dataCost + at;
  // What (x, y) sends down is what (x, y+1) receives from above, and so on.
  group.target[fromAbove][lane] = y < h - 1 ? messages[fromAbove] + (idx + w) * L : nullptr;
  group.target[fromBelow][lane] = y > 0 ? messages[fromBelow] + (idx - w) * L : nullptr;
  group.target[fromLeft][lane] = x < w - 1 ? messages[fromLeft] + (idx + 1) * L : nullptr;
  group.target[fromRight][lane] = x > 0 ? messages[fromRight] + (idx - 1) * L : nullptr;
  group.weight[lane] = level.bound ? 1.0f - level.bound[idx] : 1.0f;
}

// A lane with no sender repeats lane 0's inputs; its results are dropped.
inline void placeNothing(SenderGroup& group, int lane) {
  for (int kind = 0; kind < kMessageKinds; ++kind) group.source[kind][lane] = group.source[kind][0];
  for (int d = 0; d < kDirections; ++d) group.target[d][lane] = nullptr;
  group.weight[lane] = 1.0f;
}

// The min-convolution of every message's sums in the rows (see updateGroup)
// with min(c_cost * |a - b|, d_cost), in the order of computeMessage.
template <class Ops>
void truncatedLinearConvolution(const LevelView& level, float* scratch) {
  using Vec = typename Ops::Vec;
  constexpr int V = Ops::kLanes;
  const int L = level.labelCount;
  const int paddedLabels = paddedLabelsOf(L);
  auto row = [&](int d, int k) { return scratch + (static_cast<std::int64_t>(d) * paddedLabels + k) * V; };

  // The minimum of the sums (strict less-than from kHugeCost) and the
  // forward pass, label by label, the four directions interleaved.
  const Vec slope = Ops::set1(level.smoothness.c_cost);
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
  const Vec truncation = Ops::set1(level.smoothness.d_cost);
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
}

// The min-convolution with min(c_cost * (a - b)^2, d_cost): one message at
// a time, its lane's column of the rows gathered, its minimum found as step
// 1 of computeMessage finds it, and the reference's own envelope run on it,
// so that the bits are the reference's by construction. Messages that are
// not stored (no receiver) are left out.
template <class Ops>
void truncatedQuadraticConvolution(const LevelView& level, const SenderGroup& group, float* scratch) {
  constexpr int V = Ops::kLanes;
  const int L = level.labelCount;
  const int paddedLabels = paddedLabelsOf(L);
  const Smoothness& smoothness = level.smoothness;
  float column[kMaxLabels];
  for (int d = 0; d < kDirections; ++d) {
    float* const rows = scratch + static_cast<std::int64_t>(d) * paddedLabels * V;
    for (int lane = 0; lane < V; ++lane) {
      if (!group.target[d][lane]) continue;
      float minimum = kHugeCost;
      for (int k = 0; k < L; ++k) {
        column[k] = rows[k * V + lane];
        if (column[k] < minimum) minimum = column[k];
      }
      quillmar::truncatedQuadraticConvolution(column, L, minimum, smoothness.c_cost, smoothness.d_cost);
      for (int k = 0; k < L; ++k) rows[k * V + lane] = column[k];
    }
  }
}

// Runs computeMessage for every message of the group, then the boundary
// weights. scratch holds, per direction, paddedLabels rows of kLanes floats
// (row k is label k of every lane). Kind is the level's smoothness kind,
// chosen once per range of rows (sweepRows).
template <class Ops, SmoothnessKind Kind>
void updateGroup(const LevelView& level, const SenderGroup& group, float* scratch) {
  using Vec = typename Ops::Vec;
  constexpr int V = Ops::kLanes;
  const int L = level.labelCount;
  const int paddedLabels = paddedLabelsOf(L);
  auto row = [&](int d, int k) { return scratch + (static_cast<std::int64_t>(d) * paddedLabels + k) * V; };

  // Step 1, the sums ((s1 + s2) + s3) + s4 of the four messages of each
  // sender, formed sender by sender and read front to back, so that memory
  // is walked in order, into the staging area (one vector of paddedLabels
  // floats per direction and lane); then transposed from there into the
  // rows.
  float* staging = scratch + static_cast<std::int64_t>(kDirections) * paddedLabels * V;
  auto staged = [&](int d, int lane) {
    return staging + (static_cast<std::int64_t>(d) * V + lane) * paddedLabels;
  };
  const Vec nan = Ops::set1(__builtin_nanf(""));
  for (int lane = 0; lane < V; ++lane) {
    const float* source[kMessageKinds];
    for (int kind = 0; kind < kMessageKinds; ++kind) source[kind] = group.source[kind][lane];
    int k0 = 0;
    for (; k0 + V <= L; k0 += V) {
      const Vec c = Ops::load(source[dataCost] + k0), a = Ops::load(source[fromAbove] + k0),
                b = Ops::load(source[fromBelow] + k0), l = Ops::load(source[fromLeft] + k0),
                r = Ops::load(source[fromRight] + k0);
      Ops::store(staged(fromAbove, lane) + k0, Ops::add(Ops::add(Ops::add(c, a), l), r));
      Ops::store(staged(fromBelow, lane) + k0, Ops::add(Ops::add(Ops::add(c, b), l), r));
      Ops::store(staged(fromLeft, lane) + k0, Ops::add(Ops::add(Ops::add(c, l), a), b));
      Ops::store(staged(fromRight, lane) + k0, Ops::add(Ops::add(Ops::add(c, r), a), b));
    }
    if (k0 < L) {
      // The last, partial block: its lanes past L hold NaN; they become
      // padding rows, whose results are never stored.
      const int n = L - k0;
      const Vec c = Ops::loadFirstOr(source[dataCost] + k0, n, nan),
                a = Ops::loadFirstOr(source[fromAbove] + k0, n, nan),
                b = Ops::loadFirstOr(source[fromBelow] + k0, n, nan),
                l = Ops::loadFirstOr(source[fromLeft] + k0, n, nan),
                r = Ops::loadFirstOr(source[fromRight] + k0, n, nan);
      Ops::store(staged(fromAbove, lane) + k0, Ops::add(Ops::add(Ops::add(c, a), l), r));
      Ops::store(staged(fromBelow, lane) + k0, Ops::add(Ops::add(Ops::add(c, b), l), r));
      Ops::store(staged(fromLeft, lane) + k0, Ops::add(Ops::add(Ops::add(c, l), a), b));
      Ops::store(staged(fromRight, lane) + k0, Ops::add(Ops::add(Ops::add(c, r), a), b));
    }
  }
  for (int d = 0; d < kDirections; ++d) {
    for (int k0 = 0; k0 < L; k0 += V) {
      Vec rows[V];
#pragma GCC unroll 16
      for (int lane = 0; lane < V; ++lane) rows[lane] = Ops::load(staged(d, lane) + k0);
      Ops::transpose(rows);
      // A fixed count of rows keeps them in registers.
#pragma GCC unroll 16
      for (int j = 0; j < V; ++j) Ops::store(row(d, k0 + j), rows[j]);
    }
  }

  if constexpr (Kind == SmoothnessKind::truncatedLinear) {
    truncatedLinearConvolution<Ops>(level, scratch);
  } else {
    static_assert(Kind == SmoothnessKind::truncatedQuadratic);
    truncatedQuadraticConvolution<Ops>(level, group, scratch);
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
  const Vec weight = Ops::load(group.weight);
  for (int d = 0; d < kDirections; ++d) {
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

// Updates every pixel of the sweep's colour in the rows and columns: runs
// the pixels of the other colour there as senders, Ops::kLanes at a time in
// row-major order (a group may span rows). The messages a sweep computes are
// the same either way; rows and columns name the senders.
template <class Ops, SmoothnessKind Kind>
void sweepRowsOf(const LevelView& level, const SweepRows& rows, float* scratch) {
  constexpr int V = Ops::kLanes;
  SenderGroup group;
  int used = 0;
  const int endColumn = rows.endColumn < level.width ? rows.endColumn : level.width;
  const bool fromStart = rows.t == 0 && level.startMessages[0] != nullptr;
  for (int y = rows.first; y < rows.end; ++y) {
    // Senders have x + y + t odd.
    for (int x = rows.firstColumn + ((rows.t + y + rows.firstColumn + 1) & 1); x < endColumn; x += 2) {
      placeSender(level, group, used, x, y, fromStart);
      if (++used == V) {
        updateGroup<Ops, Kind>(level, group, scratch);
        used = 0;
      }
    }
  }
  if (used > 0) {
    for (int lane = used; lane < V; ++lane) placeNothing(group, lane);
    updateGroup<Ops, Kind>(level, group, scratch);
  }
}

template <class Ops>
void sweepRows(const LevelView& level, const SweepRows& rows, float* scratch) {
  switch (level.smoothness.kind) {
    case SmoothnessKind::truncatedLinear:
      sweepRowsOf<Ops, SmoothnessKind::truncatedLinear>(level, rows, scratch);
      break;
    case SmoothnessKind::truncatedQuadratic:
      sweepRowsOf<Ops, SmoothnessKind::truncatedQuadratic>(level, rows, scratch);
      break;
  }
}

}  // namespace
}  // namespace quillmar

#include "stereo/gradient_move.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "parallel/worker_pool.h"
#include "stereo/window_rows.h"

namespace quillmar {
namespace {

// Each pixel brings its matching cost and its gradient difference at its
// own label and the two beside it (the largest of each beyond the labels),
// each in the slot of that label modulo 3. A centre of label l then reads
// label a of l - 1..l + 1 from slot a mod 3, and every neighbour within one
// label of a brings its value at a itself: a surface whose pixels are mixed
// between two labels (Tsukuba's background, half a pixel off) sums as if
// all had the centre's label, and only neighbours two or more labels from
// a bring another label's value. Three values per pixel, where the
// centre's label for every neighbour took the whole label range per pixel
// (five times the cost of the rest of the move); each pixel's own label
// with no slots lost two thirds of Tsukuba's gain on mixed patches.
constexpr int kSlots = 6;  // costs in slots 0..2, gradients in 3..5

// Slots of labels -1..labels, at label + 1.
std::vector<std::int8_t> labelSlots(int labels) {
  std::vector<std::int8_t> slots(static_cast<std::size_t>(labels) + 2);
  for (int label = -1; label <= labels; ++label) slots[label + 1] = static_cast<std::int8_t>((label + 3) % 3);
  return slots;
}

// The six values of row y's pixels, side by side per pixel.
void ownValuesRow(const CompactWorkspace& ws, int minDisparity, const int* leftGradient, const int* rightGradient,
                  int truncate, const int* disparity, int y, const std::int8_t* slotOfLabel, std::uint8_t* own) {
  const int width = ws.width, labels = ws.labels;
  const int half = ws.levelHalf[0];
  const std::size_t line = 2 * static_cast<std::size_t>(half);
  const std::uint8_t* costRow = ws.cost8.data.get() + static_cast<std::size_t>(y) * labels * line;
  const int* leftRow = leftGradient + static_cast<std::size_t>(y) * width;
  const int* rightRow = rightGradient + static_cast<std::size_t>(y) * width;
  const int* row = disparity + static_cast<std::size_t>(y) * width;
  std::uint8_t* out = own + static_cast<std::size_t>(y) * width * kSlots;
  for (int x = 0; x < width; ++x, out += kSlots) {
    const int l = row[x] - minDisparity;
    const std::uint8_t* cell = costRow + (x & 1) * static_cast<std::size_t>(half) + (x >> 1);
    const int here = leftRow[x];
    const int match = x - minDisparity - l;  // at label l
    if (l >= 1 && l + 1 < labels && match >= 1) {
      // All three labels exist and match inside the row (nearly every pixel).
      const std::uint8_t* first = cell + static_cast<std::size_t>(l - 1) * line;
      const int* matches = rightRow + (match - 1);  // at labels l + 1, l, l - 1
      const int below = slotOfLabel[l], at = slotOfLabel[l + 1], above = slotOfLabel[l + 2];
      out[below] = first[0];
      out[at] = first[line];
      out[above] = first[2 * line];
      out[below + 3] = static_cast<std::uint8_t>(std::min(std::abs(here - matches[2]), truncate));
      out[at + 3] = static_cast<std::uint8_t>(std::min(std::abs(here - matches[1]), truncate));
      out[above + 3] = static_cast<std::uint8_t>(std::min(std::abs(here - matches[0]), truncate));
      continue;
    }
    for (int k = 0; k < 3; ++k) {
      const int label = l + k - 1;
      const int slot = slotOfLabel[label + 1];
      const bool inside = label >= 0 && label < labels;
      out[slot] = inside ? cell[static_cast<std::size_t>(label) * line] : static_cast<std::uint8_t>(kCompactMaxCost);
      out[slot + 3] =
          inside ? static_cast<std::uint8_t>(std::min(std::abs(here - rightRow[std::max(match + 1 - k, 0)]), truncate))
                 : static_cast<std::uint8_t>(truncate);
    }
  }
}

// The move a centre of label l wants from the window's sums of its six
// slots: the costs' fit points to the cheaper side (the winner their
// minimum), and the gradient sum there is below keep times the winner's
// and below the other side's. None where a side is missing. Without
// branches: which side a pixel's costs favour is a coin toss to the
// processor, and the mispredictions were most of the move's time.
inline std::int8_t wish(const std::uint32_t* sums, int l, int labels, float keep, const std::int8_t* slotOfLabel) {
  // slotOfLabel holds labels -1..labels, so l + 2 is inside for every label.
  const int below = slotOfLabel[l], at = slotOfLabel[l + 1], above = slotOfLabel[l + 2];
  const std::uint32_t costBelow = sums[below], costAt = sums[at], costAbove = sums[above];
  const std::uint32_t gradientBelow = sums[below + 3], gradientAbove = sums[above + 3];
  const float gradientLimit = keep * static_cast<float>(sums[at + 3]);
  const bool inside = (l >= 1) & (l + 1 < labels);
  const bool down = inside & (costAt <= costBelow) & (costBelow < costAbove) &
                    (static_cast<float>(gradientBelow) < gradientLimit) & (gradientBelow < gradientAbove);
  const bool up = inside & (costAt <= costAbove) & (costAbove < costBelow) &
                  (static_cast<float>(gradientAbove) < gradientLimit) & (gradientAbove < gradientBelow);
  return static_cast<std::int8_t>(static_cast<int>(up) - static_cast<int>(down));
}

// The wishes of rows begin..end - 1: the values summed over the window's
// rows per column, slid down one row at a time, then over its columns; the
// six slots of a pixel side by side, so that each step is one run of
// additions.
void wishRows(const CompactWorkspace& ws, int minDisparity, const GradientMoveOptions& options, const int* disparity,
              const std::uint8_t* own, const std::int8_t* slotOfLabel, int begin, int end, std::int8_t* wants) {
  const int width = ws.width, height = ws.height, labels = ws.labels, r = options.window / 2;
  const std::size_t n = static_cast<std::size_t>(kSlots) * width;
  std::vector<std::uint16_t> columns(n, 0);
  // Of another type than the columns', so that the compiler knows they do
  // not overlap (16-bit totals took twice the time).
  std::vector<std::uint32_t> totals(n);
  const auto add = [&](int y, bool away) {
    addRowToColumns(columns.data(), own + static_cast<std::size_t>(y) * n, n, away);
  };
  const float keep = 1.0f - options.margin;
  const int reach = std::min(r, width - 1);  // columns right of the first window's centre
  slideWindowRows(begin, end, r, height, add, [&](int y) {
    // Over the window's columns: the first window, then a column in and
    // a column out per step (in only near the left edge, out only near
    // the right one).
    const std::uint16_t* c = columns.data();
    std::uint32_t* t = totals.data();
    for (int s = 0; s < kSlots; ++s) {
      unsigned first = 0;
      for (int x = 0; x <= reach; ++x) first += c[x * kSlots + s];
      t[s] = static_cast<std::uint32_t>(first);
    }
    const int in = std::max(width - r, 1), out = std::min(r + 1, width);
    for (std::size_t i = kSlots; i < static_cast<std::size_t>(std::min(in, out)) * kSlots; ++i)
      t[i] = static_cast<std::uint32_t>(t[i - kSlots] + c[i + static_cast<std::size_t>(r) * kSlots]);
    for (std::size_t i = static_cast<std::size_t>(out) * kSlots; i < static_cast<std::size_t>(in) * kSlots; ++i)
      t[i] = static_cast<std::uint32_t>(t[i - kSlots] + c[i + static_cast<std::size_t>(r) * kSlots] -
                                        c[i - static_cast<std::size_t>(r + 1) * kSlots]);
    for (std::size_t i = static_cast<std::size_t>(std::max(in, 1)) * kSlots; i < n; ++i) {
      const std::size_t x = i / kSlots;
      unsigned sum = t[i - kSlots];
      if (x + r < static_cast<std::size_t>(width)) sum += c[i + static_cast<std::size_t>(r) * kSlots];
      if (x >= static_cast<std::size_t>(r) + 1) sum -= c[i - static_cast<std::size_t>(r + 1) * kSlots];
      t[i] = static_cast<std::uint32_t>(sum);
    }
    const int* row = disparity + static_cast<std::size_t>(y) * width;
    std::int8_t* wanted = wants + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x)
      wanted[x] = wish(t + static_cast<std::size_t>(x) * kSlots, row[x] - minDisparity, labels, keep, slotOfLabel);
  });
}

// Moves the pixels whose wish the window's vote carries (rows begin..end -
// 1) and notes the moves made.
std::int64_t applyVotes(const std::vector<std::int8_t>& wants, int width, int height, int r, float vote, int begin,
                        int end, int* disparity, std::int8_t* moves) {
  std::int64_t moved = 0;
  // Per column, the window's rows that want down and up.
  std::vector<std::uint16_t> down(width, 0), up(width, 0);
  const auto add = [&](int y, bool away) {
    const int sign = away ? -1 : 1;
    const std::int8_t* row = wants.data() + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      down[x] = static_cast<std::uint16_t>(down[x] + sign * (row[x] < 0));
      up[x] = static_cast<std::uint16_t>(up[x] + sign * (row[x] > 0));
    }
  };
  slideWindowRows(begin, end, r, height, add, [&](int y) {
    const int rows = std::min(y + r, height - 1) - std::max(y - r, 0) + 1;
    const std::int8_t* row = wants.data() + static_cast<std::size_t>(y) * width;
    std::int8_t* movesRow = moves + static_cast<std::size_t>(y) * width;
    std::fill(movesRow, movesRow + width, std::int8_t{0});
    int downs = 0, ups = 0;  // over columns x - r..x + r
    for (int x = 0; x < std::min(r, width); ++x) downs += down[x], ups += up[x];
    for (int x = 0; x < width; ++x) {
      if (x + r < width) downs += down[x + r], ups += up[x + r];
      if (x - r - 1 >= 0) downs -= down[x - r - 1], ups -= up[x - r - 1];
      if (row[x] == 0) continue;
      const int count = rows * (std::min(x + r, width - 1) - std::max(x - r, 0) + 1);
      const int same = row[x] < 0 ? downs : ups;
      if (static_cast<float>(same) >= vote * static_cast<float>(count)) {
        disparity[static_cast<std::size_t>(y) * width + x] += row[x];
        movesRow[x] = row[x];
        ++moved;
      }
    }
  });
  return moved;
}

}  // namespace

void prepareGradientMove(GradientMoveBuffers& buffers, int labels, int width, int height) {
  const std::size_t n = static_cast<std::size_t>(width) * height;
  buffers.slots = labelSlots(labels);
  buffers.own.resize(kSlots * n);  // each part is written by its rows' task
  buffers.wants.resize(n);
  buffers.moves.resize(n);
}

void gradientMoveValues(const CompactWorkspace& ws, int minDisparity, const std::vector<int>& leftGradient,
                        const std::vector<int>& rightGradient, const GradientMoveOptions& options,
                        const std::vector<int>& disparity, int begin, int end, GradientMoveBuffers& buffers) {
  for (int y = begin; y < end; ++y)
    ownValuesRow(ws, minDisparity, leftGradient.data(), rightGradient.data(), options.truncate, disparity.data(), y,
                 buffers.slots.data(), buffers.own.data());
}

void gradientMoveWishes(const CompactWorkspace& ws, int minDisparity, const GradientMoveOptions& options,
                        const std::vector<int>& disparity, GradientMoveBuffers& buffers) {
  // Small tasks: a task's first rows cost only their column sums, and
  // Tsukuba's 288 rows in tasks of 64 kB ran on 7 threads of 15.
  const int height = ws.height;
  parallelFor(height, taskGrain(height, static_cast<std::int64_t>(ws.width) * 16, 1 << 15),
              [&](std::int64_t begin, std::int64_t end) {
    wishRows(ws, minDisparity, options, disparity.data(), buffers.own.data(), buffers.slots.data(),
             static_cast<int>(begin), static_cast<int>(end), buffers.wants.data());
  });
}

std::int64_t applyGradientMoves(const GradientMoveOptions& options, int width, int height, int begin, int end,
                                std::vector<int>& disparity, GradientMoveBuffers& buffers) {
  return applyVotes(buffers.wants, width, height, options.window / 2, options.vote, begin, end, disparity.data(),
                    buffers.moves.data());
}

std::int64_t moveByGradient(const CompactWorkspace& ws, int minDisparity, const std::vector<int>& leftGradient,
                            const std::vector<int>& rightGradient, const GradientMoveOptions& options,
                            std::vector<int>& disparity, GradientMoveBuffers& buffers) {
  const int width = ws.width, height = ws.height;
  const std::size_t n = static_cast<std::size_t>(width) * height;
  if (options.vote > 1.0f || n == 0) {
    buffers.moves.assign(n, 0);
    return 0;
  }
  prepareGradientMove(buffers, ws.labels, width, height);
  parallelFor(height, taskGrain(height, static_cast<std::int64_t>(width) * 16, 1 << 16),
              [&](std::int64_t begin, std::int64_t end) {
    gradientMoveValues(ws, minDisparity, leftGradient, rightGradient, options, disparity, static_cast<int>(begin),
                       static_cast<int>(end), buffers);
  });
  gradientMoveWishes(ws, minDisparity, options, disparity, buffers);
  std::atomic<std::int64_t> moved{0};
  parallelFor(height, taskGrain(height, static_cast<std::int64_t>(width) * 8, 1 << 15),
              [&](std::int64_t begin, std::int64_t end) {
    moved +=
        applyGradientMoves(options, width, height, static_cast<int>(begin), static_cast<int>(end), disparity, buffers);
  });
  return moved;
}

void confirmMovesRow(const std::int8_t* moves, const int* left, int width, int* right) {
  for (int x = 0; x < width; ++x) {
    if (moves[x] == 0) continue;
    const int now = left[x], before = now - moves[x];
    const int from = x - before, to = x - now;
    if (from < 0 || from >= width || to < 0 || to >= width || right[from] != before) continue;
    right[to] = now;
  }
}

void confirmMoves(const std::vector<std::int8_t>& moves, const std::vector<int>& left, int width, int height,
                  std::vector<int>& right) {
  parallelFor(height, taskGrain(height, static_cast<std::int64_t>(width) * 2, 1 << 16),
              [&](std::int64_t begin, std::int64_t end) {
    for (auto y = static_cast<std::size_t>(begin); y < static_cast<std::size_t>(end); ++y)
      confirmMovesRow(moves.data() + y * width, left.data() + y * width, width, right.data() + y * width);
  });
}

}  // namespace quillmar

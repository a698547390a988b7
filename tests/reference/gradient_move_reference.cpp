#include "tests/reference/gradient_move_reference.h"

#include <algorithm>
#include <cstdlib>

namespace quillmar {
namespace {

// Costs in slots 0..2, gradients in 3..5: label a's values go to slot a mod 3
// (label -1 to slot 2), so a centre of label l reads l - 1, l and l + 1 from
// three different slots.
constexpr int kSlots = 6;
int slotOf(int label) { return (label + 3) % 3; }

// The move a centre of label l wants: down when the costs' sum at l - 1 is
// the cheaper side (costs at l no higher than there, and lower there than at
// l + 1) and the gradient sum at l - 1 is below keep times that at l and
// below that at l + 1; up the same way round; none at the lowest or highest
// label.
std::int8_t plainWish(const std::uint32_t* sums, int l, int labels, float keep) {
  if (l < 1 || l + 1 >= labels) return 0;
  const int below = slotOf(l - 1), at = slotOf(l), above = slotOf(l + 1);
  const float gradientLimit = keep * static_cast<float>(sums[at + 3]);
  if (sums[at] <= sums[below] && sums[below] < sums[above] && static_cast<float>(sums[below + 3]) < gradientLimit &&
      sums[below + 3] < sums[above + 3])
    return -1;
  if (sums[at] <= sums[above] && sums[above] < sums[below] && static_cast<float>(sums[above + 3]) < gradientLimit &&
      sums[above + 3] < sums[below + 3])
    return 1;
  return 0;
}

}  // namespace

std::int64_t moveByGradientPlain(const CompactWorkspace& ws, int minDisparity, const std::vector<int>& leftGradient,
                                 const std::vector<int>& rightGradient, const GradientMoveOptions& options,
                                 std::vector<int>& disparity, std::vector<std::int8_t>& moves) {
  const int width = ws.width, height = ws.height, labels = ws.labels, r = options.window / 2;
  moves.assign(disparity.size(), 0);
  if (options.vote > 1.0f) return 0;
  std::vector<std::int8_t> wants(disparity.size(), 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Every neighbour's value at each label of slot s, from scratch.
      std::uint32_t sums[kSlots] = {};
      for (int yy = std::max(y - r, 0); yy <= std::min(y + r, height - 1); ++yy) {
        for (int xx = std::max(x - r, 0); xx <= std::min(x + r, width - 1); ++xx) {
          const std::size_t j = static_cast<std::size_t>(yy) * width + xx;
          const int l = disparity[j] - minDisparity;
          for (int label = l - 1; label <= l + 1; ++label) {
            const int slot = slotOf(label);
            if (label < 0 || label >= labels) {
              sums[slot] += kCompactMaxCost;
              sums[slot + 3] += static_cast<std::uint32_t>(options.truncate);
              continue;
            }
            const int match = std::max(xx - minDisparity - label, 0);
            sums[slot] += static_cast<std::uint32_t>(compactCost(ws, xx, yy, label));
            sums[slot + 3] += static_cast<std::uint32_t>(
                std::min(std::abs(leftGradient[j] - rightGradient[static_cast<std::size_t>(yy) * width + match]),
                         options.truncate));
          }
        }
      }
      const std::size_t i = static_cast<std::size_t>(y) * width + x;
      wants[i] = plainWish(sums, disparity[i] - minDisparity, labels, 1.0f - options.margin);
    }
  }
  std::int64_t moved = 0;
  std::vector<int> result(disparity);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * width + x;
      if (wants[i] == 0) continue;
      int same = 0, count = 0;
      for (int yy = std::max(y - r, 0); yy <= std::min(y + r, height - 1); ++yy) {
        for (int xx = std::max(x - r, 0); xx <= std::min(x + r, width - 1); ++xx) {
          ++count;
          same += wants[static_cast<std::size_t>(yy) * width + xx] == wants[i];
        }
      }
      if (static_cast<float>(same) >= options.vote * static_cast<float>(count)) {
        result[i] += wants[i];
        moves[i] = wants[i];
        ++moved;
      }
    }
  }
  disparity.swap(result);
  return moved;
}

}  // namespace quillmar

/*
 * Computes a signed horizontal derivative of each grey view and mixes the difference between the
 * two views into an existing cost volume, in place. The blend factors are worked out once per
 * call, then each pixel's labels are rewritten from its own gradient and that of the matching
 * column in the right view. Rows are shared out among tasks that write only their own rows and
 * read the rest, so no locking is needed.
 */
#include "stereo/gradient_cost.h"

#include <algorithm>
#include <cstdlib>

#include "parallel/worker_pool.h"

namespace quillmar {

std::vector<int> horizontalGradient(const GreyImage& image) {
  std::vector<int> gradient;
  horizontalGradient(image, gradient);
  return gradient;
}

void horizontalGradient(const GreyImage& image, std::vector<int>& gradient) {
  const int w = image.width, h = image.height;
  gradient.resize(static_cast<std::size_t>(w) * h);  // every value is written below
  parallelFor(h, taskGrain(h, static_cast<std::int64_t>(w) * 8, 1 << 16), [&](std::int64_t begin, std::int64_t end) {
    for (int y = static_cast<int>(begin); y < end; ++y) {
      // At the top and bottom the row stands in for its missing neighbour; in an image one row
      // high all three pointers are the same row.
      const std::uint8_t* a = image.pixels.data() + static_cast<std::size_t>(std::max(y - 1, 0)) * w;
      const std::uint8_t* c = image.pixels.data() + static_cast<std::size_t>(y) * w;
      const std::uint8_t* b = image.pixels.data() + static_cast<std::size_t>(std::min(y + 1, h - 1)) * w;
      int* out = gradient.data() + static_cast<std::size_t>(y) * w;
      const auto at = [&](int x, int before, int after) {
        // The bytes widen to int before the subtraction, so the result is signed, within -1020 to
        // 1020. Where all three rows go from 10 to 50 it is 40 + 80 + 40 = 160.
        out[x] = (a[after] - a[before]) + 2 * (c[after] - c[before]) + (b[after] - b[before]);
      };
      // The first and last columns are their own neighbours; the columns
      // between need no clamps, so that the loop over them runs as vectors.
      at(0, 0, std::min(1, w - 1));
      for (int x = 1; x < w - 1; ++x)
        out[x] = (a[x + 1] - a[x - 1]) + 2 * (c[x + 1] - c[x - 1]) + (b[x + 1] - b[x - 1]);
      // With a single column the first call has already written it, and w - 2 would lie outside
      // the row.
      if (w > 1) at(w - 1, w - 2, w - 1);
    }
  });
}

// With share 0.25, truncate 64 and a largest cost of 48, keep is 0.75 and perStep 0.1875: a cell
// at 48 with a difference of 64 becomes 36 + 12 = 48, so the volume's scale is kept.
GradientBlend gradientBlend(const StereoCostOptions& costs, const GradientCostOptions& options) {
  GradientBlend blend;
  blend.keep = 1.0f - options.share;
  blend.perStep = options.share * largestStereoCost(costs) / options.truncate;
  blend.steps = static_cast<int>(options.truncate);
  return blend;
}

void blendGradientCost(std::vector<float>& volume, const StereoMatcher& matcher, const GradientCostOptions& options) {
  // Leaves before the gradients are computed, so a share of 0 costs nothing.
  if (options.share <= 0.0f) return;
  const StereoCostOptions& costs = matcher.options;
  const int w = matcher.left.grey.width, h = matcher.left.grey.height, L = costs.labelCount;
  const std::vector<int> left = horizontalGradient(matcher.left.grey);
  const std::vector<int> right = horizontalGradient(matcher.right.grey);
  const GradientBlend blend = gradientBlend(costs, options);
  parallelFor(h, taskGrain(h, static_cast<std::int64_t>(w) * L * 4, 1 << 18), [&](std::int64_t begin, std::int64_t end) {
    for (int y = static_cast<int>(begin); y < end; ++y) {
      const int* leftRow = left.data() + static_cast<std::size_t>(y) * w;
      const int* rightRow = right.data() + static_cast<std::size_t>(y) * w;
      for (int x = 0; x < w; ++x) {
        // A pixel's labels lie side by side, L floats per pixel.
        float* cell = volume.data() + (static_cast<std::size_t>(y) * w + x) * L;
        for (int l = 0; l < L; ++l) {
          // With x = 5, minDisparity 2 and l = 4 the match would be -1 and becomes 0. Only the
          // left end is clamped, so minDisparity must not be negative.
          const int match = std::max(x - costs.minDisparity - l, 0);
          const int difference = std::min(std::abs(leftRow[x] - rightRow[match]), blend.steps);
          // Overwrites the cell, so a second call on the same volume would blend the gradient in
          // again.
          cell[l] = blendedCost(cell[l], blend, difference);
        }
      }
    }
  });
}

}  // namespace quillmar

/*
 * Computes a smoothed horizontal slope of grey images and mixes the slope difference of matching
 * pixels into a float cost volume. blendGradientCost takes the slopes of both views, then rewrites
 * the volume in place, so calling it twice blends twice. Rows are shared out among workers, and
 * each writes only its own.
 */
#include "pipeline/gradient_cost.h"

#include <algorithm>
#include <cstdlib>

#include "parallel/worker_pool.h"

namespace quillmar {

std::vector<int> horizontalGradient(const GreyImage& image) {
  std::vector<int> gradient;
  horizontalGradient(image, gradient);
  return gradient;
}

// Weights the rows above, at and below 1, 2, 1, so results lie within 4 * 255 = 1020 either way.
// The caller's buffer is resized and can be reused between images.
void horizontalGradient(const GreyImage& image, std::vector<int>& gradient) {
  const int w = image.width, h = image.height;
  gradient.resize(static_cast<std::size_t>(w) * h);  // every value is written below
  parallelFor(h, taskGrain(h, static_cast<std::int64_t>(w) * 8, 1 << 16), [&](std::int64_t begin, std::int64_t end) {
    for (int y = static_cast<int>(begin); y < end; ++y) {
      const int above = std::max(y - 1, 0), below = std::min(y + 1, h - 1);
      for (int x = 0; x < w; ++x) {
        // At the border the pixel itself stands in for the missing neighbour, which makes the
        // slope one-sided there.
        const int before = std::max(x - 1, 0), after = std::min(x + 1, w - 1);
        gradient[static_cast<std::size_t>(y) * w + x] =
            (image.at(after, above) - image.at(before, above)) + 2 * (image.at(after, y) - image.at(before, y)) +
            (image.at(after, below) - image.at(before, below));
      }
    }
  });
}

// The volume must hold width * height * labelCount floats, with a pixel's labels side by side.
void blendGradientCost(std::vector<float>& volume, const StereoMatcher& matcher, const GradientCostOptions& options) {
  if (options.share <= 0.0f) return;
  const StereoCostOptions& costs = matcher.options;
  const int w = matcher.left.grey.width, h = matcher.left.grey.height, L = costs.labelCount;
  const std::vector<int> left = horizontalGradient(matcher.left.grey);
  const std::vector<int> right = horizontalGradient(matcher.right.grey);
  const float keep = 1.0f - options.share;
  const float perStep = options.share * largestStereoCost(costs) / options.truncate;
  // The fraction is dropped: a truncation of 8.5 limits differences to 8.
  const int steps = static_cast<int>(options.truncate);
  parallelFor(h, taskGrain(h, static_cast<std::int64_t>(w) * L * 4, 1 << 18), [&](std::int64_t begin, std::int64_t end) {
    for (int y = static_cast<int>(begin); y < end; ++y) {
      const int* leftRow = left.data() + static_cast<std::size_t>(y) * w;
      const int* rightRow = right.data() + static_cast<std::size_t>(y) * w;
      for (int x = 0; x < w; ++x) {
        float* cell = volume.data() + (static_cast<std::size_t>(y) * w + x) * L;
        for (int l = 0; l < L; ++l) {
          const int match = std::max(x - costs.minDisparity - l, 0);
          const int difference = std::min(std::abs(leftRow[x] - rightRow[match]), steps);
          cell[l] = keep * cell[l] + perStep * static_cast<float>(difference);
        }
      }
    }
  });
}

}  // namespace quillmar

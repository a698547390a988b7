#include "pipeline/subpixel.h"

#include <algorithm>
#include <cmath>

#include "parallel/worker_pool.h"

namespace quillmar {
namespace {

constexpr float kMissing = 1e32f;

}  // namespace

float subpixelOffset(float before, float at, float after, SubpixelFit fit) {
  if (!(before < kMissing) || !(after < kMissing)) return 0.0f;
  if (at > before || at > after) return 0.0f;
  // Both fits put the minimum on the side of the cheaper neighbour.
  const float denominator =
      fit == SubpixelFit::parabola ? 2.0f * (before - at - at + after) : 2.0f * (std::max(before, after) - at);
  if (!(denominator > 0.0f)) return 0.0f;
  return std::clamp((before - after) / denominator, -0.5f, 0.5f);
}

std::vector<float> refineDisparities(const std::vector<int>& disparity, const std::vector<std::uint8_t>& confirmed,
                                     const std::vector<float>& around, int width, int height,
                                     const SubpixelOptions& options) {
  const std::size_t n = disparity.size();
  std::vector<float> fitted(n);
  // Every pixel on its own: rows in parallel, each pixel's sums in the same order.
  const auto count = static_cast<std::int64_t>(n);
  parallelFor(count, taskGrain(count, 1, 1 << 15), [&](std::int64_t begin, std::int64_t end) {
    for (auto i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i) {
      const float offset =
          confirmed[i] ? subpixelOffset(around[3 * i], around[3 * i + 1], around[3 * i + 2], options.fit) : 0.0f;
      fitted[i] = static_cast<float>(disparity[i]) + offset;
    }
  });
  if (options.window <= 1) return fitted;

  // Averaged over the confirmed neighbours on the same surface.
  std::vector<float> refined = fitted;
  const int r = options.window / 2;
  parallelFor(height, taskGrain(height, static_cast<std::int64_t>(width) * options.window * options.window, 1 << 16),
              [&](std::int64_t begin, std::int64_t end) {
    for (int y = static_cast<int>(begin); y < end; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * width + x;
        if (!confirmed[i]) continue;
        const float here = fitted[i];
        double sum = 0.0, wholeSum = 0.0;
        int count = 0;
        for (int yy = std::max(y - r, 0); yy <= std::min(y + r, height - 1); ++yy) {
          for (int xx = std::max(x - r, 0); xx <= std::min(x + r, width - 1); ++xx) {
            const std::size_t j = static_cast<std::size_t>(yy) * width + xx;
            if (!confirmed[j] || std::fabs(fitted[j] - here) > options.tolerance) continue;
            sum += fitted[j];
            wholeSum += disparity[j];
            ++count;
          }
        }
        const auto whole = static_cast<float>(disparity[i]);
        float low = whole - 0.5f, high = whole + 0.5f;
        if (options.slack >= 0.0f) {
          const auto wholeMean = static_cast<float>(wholeSum / count);
          low = std::max(low, std::min(whole, wholeMean) - options.slack);
          high = std::min(high, std::max(whole, wholeMean) + options.slack);
        }
        refined[i] = std::clamp(static_cast<float>(sum / count), low, high);
      }
    }
  });
  return refined;
}

std::vector<float> costsAroundDisparities(const std::vector<float>& volume, int width, int height, int labels,
                                          int minDisparity, const std::vector<int>& disparity, int window) {
  const int r = window / 2;
  const std::size_t n = static_cast<std::size_t>(width) * height;
  std::vector<float> around(3 * n, kMissing);
  // Window sums of every label through a summed-area table per label,
  // built one label at a time to keep the memory at one image of doubles
  // per task. Labels in parallel: each label's sums keep their order, and
  // the labels around a pixel write its three values apart. At most one
  // table per four labels, so that the tables together stay within half
  // the volume's size.
  const std::int64_t tables = std::max(labels / 4, 1);
  const std::int64_t grain = std::max(taskGrain(labels, static_cast<std::int64_t>(width) * height * 4, 1 << 18),
                                      (labels + tables - 1) / tables);
  parallelFor(labels, grain,
              [&](std::int64_t firstLabel, std::int64_t endLabel) {
    std::vector<double> table(static_cast<std::size_t>(width + 1) * (height + 1));
    const auto at = [&](int x, int y) -> double& { return table[static_cast<std::size_t>(y) * (width + 1) + x]; };
    for (int l = static_cast<int>(firstLabel); l < endLabel; ++l) {
      for (int y = 0; y < height; ++y) {
        double rowSum = 0.0;
        for (int x = 0; x < width; ++x) {
          rowSum += volume[(static_cast<std::size_t>(y) * width + x) * labels + l];
          at(x + 1, y + 1) = at(x + 1, y) + rowSum;
        }
      }
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const std::size_t i = static_cast<std::size_t>(y) * width + x;
          const int step = minDisparity + l - disparity[i];
          if (step < -1 || step > 1) continue;
          const int x0 = std::max(x - r, 0), x1 = std::min(x + r, width - 1) + 1;
          const int y0 = std::max(y - r, 0), y1 = std::min(y + r, height - 1) + 1;
          around[3 * i + step + 1] = static_cast<float>(at(x1, y1) - at(x0, y1) - at(x1, y0) + at(x0, y0));
        }
      }
    }
  });
  return around;
}

}  // namespace quillmar

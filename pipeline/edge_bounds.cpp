#include "pipeline/edge_bounds.h"

#include <algorithm>
#include <cstdlib>

#include "parallel/worker_pool.h"

namespace quillmar {
namespace {

int largestChannelStep(const ColourImage& image, int x, int y, int nx, int ny) {
  const std::uint8_t* a = image.at(x, y);
  const std::uint8_t* b = image.at(nx, ny);
  int step = 0;
  for (int c = 0; c < image.channels; ++c) step = std::max(step, std::abs(a[c] - b[c]));
  return step;
}

// In natural images strong edges are outlines and cover about a fifth of
// the pixels (Tsukuba, Venus and Teddy: 19 to 21 %). Where nearly every
// pixel is one (random dots, noise-like texture: 99 %), edges say nothing
// about depth and only weaken the smoothing everywhere; the strengths fade
// out between these two shares.
constexpr float kEdgesMeanOutlines = 0.4f;
constexpr float kEdgesMeanTexture = 0.8f;

}  // namespace

std::vector<float> edgeBounds(const ColourImage& image, const EdgeBoundOptions& options) {
  const int w = image.width, h = image.height;
  std::vector<float> bounds(static_cast<std::size_t>(w) * h, 0.0f);
  const float span = std::max(options.strong - options.flat, 1e-6f);
  // Rows in parallel; the count of strong pixels is a sum of whole numbers,
  // the same in any order.
  std::vector<std::size_t> strongPerRow(static_cast<std::size_t>(h), 0);
  parallelFor(h, taskGrain(h, static_cast<std::int64_t>(w) * 4 * image.channels, 1 << 16),
              [&](std::int64_t begin, std::int64_t end) {
    for (int y = static_cast<int>(begin); y < end; ++y) {
      std::size_t strongPixels = 0;
      for (int x = 0; x < w; ++x) {
        int step = 0;
        if (x > 0) step = std::max(step, largestChannelStep(image, x, y, x - 1, y));
        if (x + 1 < w) step = std::max(step, largestChannelStep(image, x, y, x + 1, y));
        if (y > 0) step = std::max(step, largestChannelStep(image, x, y, x, y - 1));
        if (y + 1 < h) step = std::max(step, largestChannelStep(image, x, y, x, y + 1));
        const float rise = std::clamp((static_cast<float>(step) - options.flat) / span, 0.0f, 1.0f);
        bounds[static_cast<std::size_t>(y) * w + x] = rise;
        if (rise == 1.0f) ++strongPixels;
      }
      strongPerRow[static_cast<std::size_t>(y)] = strongPixels;
    }
  });
  std::size_t strongPixels = 0;
  for (const std::size_t row : strongPerRow) strongPixels += row;
  const float strongShare =
      static_cast<float>(strongPixels) / static_cast<float>(std::max<std::size_t>(bounds.size(), 1));
  const float fade =
      std::clamp((kEdgesMeanTexture - strongShare) / (kEdgesMeanTexture - kEdgesMeanOutlines), 0.0f, 1.0f);
  const float strength = options.strongest * fade;
  for (float& bound : bounds) bound *= strength;
  return bounds;
}

}  // namespace quillmar

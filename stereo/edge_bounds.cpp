#include "stereo/edge_bounds.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "parallel/worker_pool.h"

namespace quillmar {
namespace {

// The largest channel difference of a run of n pixel pairs, a[i] against
// b[i]: the common channel counts (1 and 3) fixed at compile time, so that
// it vectorises; 0 takes the count as it comes.
template <int fixed>
void channelStepsOf(const std::uint8_t* a, const std::uint8_t* b, int n, int count, int* steps) {
  const int channels = fixed > 0 ? fixed : count;
  for (int i = 0; i < n; ++i) {
    int step = 0;
    for (int c = 0; c < channels; ++c) step = std::max(step, std::abs(a[i * channels + c] - b[i * channels + c]));
    steps[i] = step;
  }
}

void channelSteps(const std::uint8_t* a, const std::uint8_t* b, int n, int channels, int* steps) {
  if (channels == 3) return channelStepsOf<3>(a, b, n, channels, steps);
  if (channels == 1) return channelStepsOf<1>(a, b, n, channels, steps);
  channelStepsOf<0>(a, b, n, channels, steps);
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
  std::vector<float> bounds;
  edgeBounds(image, options, bounds);
  return bounds;
}

void edgeBounds(const ColourImage& image, const EdgeBoundOptions& options, std::vector<float>& bounds) {
  const int w = image.width, h = image.height;
  bounds.resize(static_cast<std::size_t>(w) * h);  // every pixel is written below
  const float span = std::max(options.strong - options.flat, 1e-6f);
  // Rows in parallel; the count of strong pixels is a sum of whole numbers,
  // the same in any order.
  std::vector<std::size_t> strongPerRow(static_cast<std::size_t>(h), 0);
  parallelFor(h, taskGrain(h, static_cast<std::int64_t>(w) * 4 * image.channels, 1 << 16),
              [&](std::int64_t begin, std::int64_t end) {
    // Per row the steps to the right neighbour and to the rows above and
    // below, each a plain run; a pixel takes the largest of its four.
    const int channels = image.channels;
    const std::size_t stride = static_cast<std::size_t>(w) * channels;
    std::vector<int> rightSteps(static_cast<std::size_t>(w), 0), upSteps(static_cast<std::size_t>(w), 0),
        downSteps(static_cast<std::size_t>(w), 0), stepBuffer(static_cast<std::size_t>(w), 0);
    for (int y = static_cast<int>(begin); y < end; ++y) {
      const std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * stride;
      if (w > 1) channelSteps(row, row + channels, w - 1, channels, rightSteps.data());
      // A step is a distance: the row above's steps down are this row's up.
      if (y > begin) {
        std::swap(upSteps, downSteps);
      } else if (y > 0) {
        channelSteps(row, row - stride, w, channels, upSteps.data());
      }
      if (y + 1 < h) channelSteps(row, row + stride, w, channels, downSteps.data());
      int* const step = stepBuffer.data();
      for (int x = 0; x < w; ++x) {
        int largest = 0;
        if (x > 0) largest = std::max(largest, rightSteps[x - 1]);
        if (x + 1 < w) largest = std::max(largest, rightSteps[x]);
        if (y > 0) largest = std::max(largest, upSteps[x]);
        if (y + 1 < h) largest = std::max(largest, downSteps[x]);
        step[x] = largest;
      }
      float* out = bounds.data() + static_cast<std::size_t>(y) * w;
      std::size_t strongPixels = 0;
      for (int x = 0; x < w; ++x) {
        const float rise = std::clamp((static_cast<float>(step[x]) - options.flat) / span, 0.0f, 1.0f);
        out[x] = rise;
        strongPixels += rise == 1.0f ? 1 : 0;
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
  parallelFor(h, taskGrain(h, static_cast<std::int64_t>(w) * 8, 1 << 16), [&](std::int64_t begin, std::int64_t end) {
    for (auto i = static_cast<std::size_t>(begin) * w; i < static_cast<std::size_t>(end) * w; ++i)
      bounds[i] *= strength;
  });
}

}  // namespace quillmar

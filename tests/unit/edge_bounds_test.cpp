// Boundary strengths from the edges of the left image.
#include "stereo/edge_bounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "evaluation/synthetic_scene.h"
#include "parallel/worker_pool.h"
#include "tests/support/colour_pair.h"

namespace quillmar::testing {
namespace {

// ---------------------------------------------------------------------------
// Boundaries from edges.

TEST(EdgeBounds, StrengthFollowsTheLargestStepToANeighbour) {
  EdgeBoundOptions options;
  options.flat = 10.0f;
  options.strong = 50.0f;
  options.strongest = 0.8f;
  // One row: flat, a step of 100 between columns 2 and 3, a step of 30
  // between 5 and 6 (half way from flat to strong), a step of 5, then flat
  // to column 19.
  GreyImage row = makeGreyImage(20, 1);
  const std::uint8_t values[] = {20, 20, 20, 120, 120, 120, 150, 150, 155};
  std::fill(row.pixels.begin(), row.pixels.end(), 155);
  std::memcpy(row.pixels.data(), values, sizeof values);
  const std::vector<float> bounds = edgeBounds(colourOf(row), options);
  std::vector<float> expected(20, 0.0f);
  expected[2] = expected[3] = 0.8f;
  expected[5] = expected[6] = 0.4f;
  EXPECT_EQ(bounds, expected);

  // Colour: a step in one channel alone counts fully.
  ColourImage colour = blankColour(4, 4);
  colour.pixels[3 * 1 + 2] = 200;  // pixel (1, 0), red
  const std::vector<float> colourBounds = edgeBounds(colour, options);
  for (int i = 0; i < 16; ++i) {
    const bool touches = i == 0 || i == 1 || i == 2 || i == 5;  // (1, 0) and its neighbours
    EXPECT_EQ(colourBounds[i], touches ? 0.8f : 0.0f) << i;
  }
}

// Every pixel's strength as the definition gives it, the largest channel
// step to any 4-neighbour, on random images of one, two and three channels
// and of a single row or column; the flat share keeps the fade off.
TEST(EdgeBounds, EveryPixelAsItsNeighboursGiveIt) {
  EdgeBoundOptions options;
  options.flat = 60.0f;
  options.strong = 200.0f;
  std::mt19937 random(17);
  // The last is rows enough for several tasks on four threads, whose first
  // rows find no row above in their own task.
  const ScopedWorkerCount threads(4);
  const int sizes[][2] = {{1, 1}, {1, 7}, {9, 1}, {13, 6}, {40, 9}, {300, 200}};
  for (const int channels : {1, 2, 3}) {
    for (const auto& size : sizes) {
      const int w = size[0], h = size[1];
      ColourImage image;
      image.width = w;
      image.height = h;
      image.channels = channels;
      image.pixels.resize(static_cast<std::size_t>(w) * h * channels);
      // Smooth ramps with a few jumps: few strong pixels.
      for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = static_cast<std::uint8_t>((i % 7) * 9 + (random() % 16 == 0 ? 150 : 0) + random() % 4);
      const std::vector<float> bounds = edgeBounds(image, options);
      const float span = options.strong - options.flat;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          int step = 0;
          const int neighbours[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
          for (const auto& n : neighbours) {
            if (n[0] < 0 || n[0] >= w || n[1] < 0 || n[1] >= h) continue;
            for (int c = 0; c < channels; ++c) step = std::max(step, std::abs(image.at(x, y)[c] - image.at(n[0], n[1])[c]));
          }
          const float want = std::clamp((static_cast<float>(step) - options.flat) / span, 0.0f, 1.0f) * options.strongest;
          ASSERT_EQ(bounds[static_cast<std::size_t>(y) * w + x], want)
              << channels << " channels, " << w << " x " << h << ", pixel (" << x << ", " << y << ")";
        }
    }
  }
}

// Where strong edges are everywhere they are texture: a random-dot image
// gets no boundaries, and the same dots on a quarter of a flat image keep
// full strength at theirs.
TEST(EdgeBounds, FadeWhenMostPixelsAreEdges) {
  const RenderedPair dots = renderScene(makeSyntheticScene(64, 48, 8, 3));
  const std::vector<float> everywhere = edgeBounds(colourOf(dots.left), EdgeBoundOptions{});
  EXPECT_EQ(*std::max_element(everywhere.begin(), everywhere.end()), 0.0f);

  GreyImage patch = makeGreyImage(64, 48);
  std::fill(patch.pixels.begin(), patch.pixels.end(), 128);
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 32; ++x) patch.pixels[static_cast<std::size_t>(y) * 64 + x] = dots.left.at(x, y);
  }
  const std::vector<float> inPatch = edgeBounds(colourOf(patch), EdgeBoundOptions{});
  EXPECT_EQ(*std::max_element(inPatch.begin(), inPatch.end()), EdgeBoundOptions{}.strongest);
  EXPECT_EQ(inPatch[40 * 64 + 50], 0.0f);
}

}  // namespace
}  // namespace quillmar::testing

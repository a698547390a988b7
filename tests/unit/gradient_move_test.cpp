// The gradient move: its sliding sums against sums from scratch, the right
// view's side of the moves, and a pair whose shading and texture shift by
// different amounts, on which the blended cost put whole labels one below
// the texture's shift.
#include "stereo/gradient_move.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <random>
#include <vector>

#include "stereo/disparity.h"
#include "stereo/occlusion_fill.h"
#include "tests/reference/gradient_move_reference.h"
#include "solver/compact_solver.h"

namespace quillmar {
namespace {

struct MoveCase {
  const char* name;
  int width, height, labels, minDisparity, window;
  float margin, vote;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

const MoveCase kMoveCases[] = {
    {"default", 61, 40, 16, 0, 9, 0.25f, 0.25f},
    {"even width, smallest disparity 3", 48, 33, 12, 3, 9, 0.25f, 0.25f},
    {"narrower and lower than the window", 6, 5, 8, 0, 9, 0.25f, 0.25f},
    {"window 5, no margin, any vote", 37, 29, 20, 1, 5, 0.0f, 0.0f},
    {"window 15, three labels", 40, 30, 3, 0, 15, 0.1f, 0.3f},
    {"wide window on 32-bit sums", 30, 30, 10, 0, 19, 0.25f, 0.25f},
};

class GradientMove : public ::testing::TestWithParam<MoveCase> {};

// Surfaces of whole labels (blocks, lowest and highest label included)
// whose costs favour a point 0.6 below them (the label below wins, its fit
// pointing up), gradients that match at the surface
// with a little noise, and maps that mix each block's label with the one
// below it (and a few with the one above): many pixels want to move, some
// cannot.
TEST_P(GradientMove, SlidingSumsMoveTheSamePixelsAsSumsFromScratch) {
  const MoveCase& c = GetParam();
  std::mt19937 random(7);
  const int w = c.width, h = c.height, L = c.labels;
  // Blocks wider than the window, so that most windows hold one surface.
  const int block = std::max(7, c.window + 2);
  std::vector<int> truth(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      truth[static_cast<std::size_t>(y) * w + x] = (2 + (x / block) * 5 + (y / (block - 1)) * 3) % L;
  CompactWorkspace ws;
  std::uint8_t* costs = prepareCompact(ws, w, h, L, false);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int l = 0; l < L; ++l) {
        const float distance = std::fabs(static_cast<float>(l) - (static_cast<float>(truth[y * w + x]) - 0.6f));
        const int cost = static_cast<int>(30.0f * distance) + static_cast<int>(random() % 20);
        costs[compactIndex(ws, x, y, l)] = static_cast<std::uint8_t>(std::min(cost, kCompactMaxCost));
      }
  std::vector<int> left(static_cast<std::size_t>(w) * h), right(left.size());
  for (int& g : right) g = static_cast<int>(random() % 801) - 400;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int match = std::max(x - c.minDisparity - truth[y * w + x], 0);
      left[y * w + x] = right[y * w + match] + static_cast<int>(random() % 9) - 4;
    }
  std::vector<int> disparity(left.size());
  for (std::size_t i = 0; i < disparity.size(); ++i) {
    const int step = random() % 64 == 0 ? 1 : -static_cast<int>(random() % 2);
    disparity[i] = c.minDisparity + std::clamp(truth[i] + step, 0, L - 1);
  }
  GradientMoveOptions options;
  options.window = c.window;
  options.margin = c.margin;
  options.vote = c.vote;
  std::vector<int> fast = disparity, plain = disparity;
  GradientMoveBuffers buffers;
  std::vector<std::int8_t> plainMoves;
  const std::int64_t moved = moveByGradient(ws, c.minDisparity, left, right, options, fast, buffers);
  const std::int64_t plainMoved = moveByGradientPlain(ws, c.minDisparity, left, right, options, plain, plainMoves);
  EXPECT_EQ(moved, plainMoved);
  EXPECT_GT(moved, 0);  // the case moves pixels at all

  EXPECT_EQ(fast, plain);
  EXPECT_EQ(buffers.moves, plainMoves);
  for (std::size_t i = 0; i < disparity.size(); ++i) {
    ASSERT_EQ(fast[i] - disparity[i], buffers.moves[i]) << "pixel " << i;
    if (buffers.moves[i] != 0) {
      // Never beyond the labels, and never from the lowest or highest one.
      EXPECT_GT(disparity[i], c.minDisparity);
      EXPECT_LT(disparity[i], c.minDisparity + L - 1);
    }
  }
  // A vote above 1 moves nothing.
  options.vote = 1.5f;
  std::vector<int> still = disparity;
  EXPECT_EQ(moveByGradient(ws, c.minDisparity, left, right, options, still, buffers), 0);
  EXPECT_EQ(still, disparity);
}

INSTANTIATE_TEST_SUITE_P(Cases, GradientMove, ::testing::ValuesIn(kMoveCases),
                         [](const ::testing::TestParamInfo<MoveCase>& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

TEST(ConfirmMoves, TheRightPixelOfAConfirmedMoveTakesItsNewDisparity) {
  // One row of 12: left pixel 8 moved 4 -> 5, left pixel 9 moved 4 -> 3
  // (its old match unconfirmed), left pixel 2 moved 2 -> 3 (its new match
  // left of the image).
  const int w = 12;
  DisparityPair pair;
  pair.width = w;
  pair.height = 1;
  pair.left = std::vector<int>(w, 4);
  pair.right = std::vector<int>(w, 4);
  pair.right[5] = 7;  // left pixel 9's old match disagrees
  pair.left[8] = 5;
  pair.left[9] = 3;
  pair.left[2] = 3;
  pair.right[0] = 2;  // left pixel 2's old match agreed
  std::vector<std::int8_t> moves(w, 0);
  moves[8] = 1;
  moves[9] = -1;
  moves[2] = 1;
  std::vector<int> right = pair.right;
  confirmMoves(moves, pair.left, w, 1, right);
  std::vector<int> expected = pair.right;
  expected[3] = 5;  // 8 - 5
  EXPECT_EQ(right, expected);
  pair.right = right;
  const std::vector<std::uint8_t> consistent = consistentPixels(pair, 0);
  EXPECT_EQ(consistent[8], 1);
  EXPECT_EQ(consistent[9], 0);
  EXPECT_EQ(consistent[2], 0);
}

// A pair whose shading (a wave of period 30, 40 grey levels) shifts by 4.2
// pixels and whose fine texture (random values blurred over a pixel) by 5:
// a surface whose views differ slightly in their shading. Grey values and
// census follow the shading's larger swings towards 4, the x-gradient the
// texture's edges to 5.
StereoView shiftedView(const std::vector<float>& texture, int textureWidth, int width, int height, float shading,
                       float shift) {
  ColourImage image;
  image.width = width;
  image.height = height;
  image.channels = 1;
  image.pixels.resize(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const float at = static_cast<float>(x) + 10.0f + shift;
      const int x0 = static_cast<int>(std::floor(at));
      const float f = at - static_cast<float>(x0);
      const float* row = texture.data() + static_cast<std::size_t>(y) * textureWidth;
      const float fine = row[x0] * (1.0f - f) + row[x0 + 1] * f;
      const float wave = 40.0f * std::sin(2.0f * 3.14159265f * (static_cast<float>(x) + 10.0f + shading) / 30.0f);
      const float value = 128.0f + wave + 20.0f * fine;
      image.pixels[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint8_t>(std::clamp(static_cast<int>(std::lround(value)), 0, 255));
    }
  return StereoView{image, greyOf(image)};
}

TEST(GradientMoveOnAPair, ShadingShiftedLessThanTheTextureNoLongerPullsTheLabelsBelow) {
  const int w = 96, h = 64, textureWidth = w + 40;
  std::mt19937 random(1);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> raw(static_cast<std::size_t>(textureWidth) * h), texture(raw.size());
  for (float& v : raw) v = uniform(random);
  // Blurred with a Gaussian of one pixel (5 x 5, clamped), scaled to -1..1.
  const float kernel[5] = {0.0545f, 0.2442f, 0.4026f, 0.2442f, 0.0545f};
  float largest = 0.0f;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < textureWidth; ++x) {
      float sum = 0.0f;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          const int yy = std::clamp(y + dy, 0, h - 1), xx = std::clamp(x + dx, 0, textureWidth - 1);
          sum += kernel[dy + 2] * kernel[dx + 2] * raw[static_cast<std::size_t>(yy) * textureWidth + xx];
        }
      texture[static_cast<std::size_t>(y) * textureWidth + x] = sum;
      largest = std::max(largest, std::fabs(sum));
    }
  for (float& v : texture) v /= largest;
  const StereoView left = shiftedView(texture, textureWidth, w, h, 0.0f, 0.0f);
  const StereoView right = shiftedView(texture, textureWidth, w, h, 4.2f, 5.0f);
  DisparityOptions options;
  options.costs.labelCount = 16;
  // The truncation this pair was built for: with the disparity command's
  // own (48) the colour difference weighs less and the cost alone already
  // finds 5 here.
  options.costs.truncate = kAdCensusTruncate;
  options.threads = 2;
  // The share of the interior (away from the borders) at each disparity.
  const auto shares = [&](const DisparityMap& map) {
    std::vector<double> share(16, 0.0);
    int count = 0;
    for (int y = 8; y < h - 8; ++y)
      for (int x = 16; x < w - 8; ++x, ++count) share[map.disparity[static_cast<std::size_t>(y) * w + x]] += 1.0;
    for (double& s : share) s /= count;
    return share;
  };
  const std::vector<double> moved = shares(disparityMap(left, right, options));
  // Unrefined, the move runs in a loop of its own: the same views.
  const DisparityPair refinedViews = solveDisparityViews(left, right, options);
  options.subpixel = SubpixelSource::none;
  const DisparityPair wholeViews = solveDisparityViews(left, right, options);
  EXPECT_EQ(wholeViews.left, refinedViews.left);
  EXPECT_EQ(wholeViews.right, refinedViews.right);
  options.subpixel = SubpixelSource::costs;
  options.move.vote = 2.0f;  // no move
  const std::vector<double> unmoved = shares(disparityMap(left, right, options));
  EXPECT_GT(unmoved[4], 0.1);  // the case is one the cost gets wrong
  EXPECT_GT(moved[5], 0.98);
  // With the disparity command's own truncation the cost alone finds 5.
  options.costs.truncate = DisparityOptions{}.costs.truncate;
  EXPECT_GT(shares(disparityMap(left, right, options))[5], 0.98);
}

}  // namespace
}  // namespace quillmar

// The message update and the checkerboard sweep of one level.
#include "solver/message_passing.h"
#include "solver/level_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace quillmar {
namespace {

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

std::vector<float> message(const std::vector<float>& s1, const std::vector<float>& s2,
                           const std::vector<float>& s3, const std::vector<float>& s4, float c_cost,
                           float d_cost) {
  std::vector<float> dst(s1.size(), -99.0f);
  computeMessage(dst.data(), s1.data(), s2.data(), s3.data(), s4.data(), static_cast<int>(s1.size()),
                 truncatedLinear(c_cost, d_cost));
  return dst;
}

std::vector<float> message(const std::vector<float>& sums, float c_cost, float d_cost) {
  std::vector<float> zeros(sums.size(), 0.0f);
  return message(sums, zeros, zeros, zeros, c_cost, d_cost);
}

TEST(ComputeMessage, WorkedExample) {
  // Sums (3, 0, 9): the passes give (2, 0, 2), no value exceeds 0 + 4, the mean is 4/3.
  std::vector<float> out = message({3.0f, 0.0f, 9.0f}, 2.0f, 4.0f);
  const float mean = 4.0f / 3.0f;
  EXPECT_TRUE(sameBits(out[0], 2.0f - mean)) << out[0];
  EXPECT_TRUE(sameBits(out[1], 0.0f - mean)) << out[1];
  EXPECT_TRUE(sameBits(out[2], 2.0f - mean)) << out[2];
}

TEST(ComputeMessage, AddsTheFourSourcesLeftToRight) {
  // In float, (1e8 + 1) is 1e8, so only ((s1 + s2) + s3) + s4 gives 2 at label 0;
  // any other grouping gives 0 there. Sums (2, 0) normalise to (1, -1).
  std::vector<float> out = message({1e8f, 0.0f}, {1.0f, 0.0f}, {-1e8f, 0.0f}, {2.0f, 0.0f}, 100.0f, 1000.0f);
  EXPECT_EQ(out, (std::vector<float>{1.0f, -1.0f}));
}

// With sums, costs and label distances all small multiples of 0.5 every
// float step is exact, so the update must equal the brute-force
// min-convolution over all label pairs, normalised in index order.
std::vector<float> bruteForce(const std::vector<float>& sums, float c_cost, float d_cost) {
  const int L = static_cast<int>(sums.size());
  std::vector<float> out(L);
  for (int a = 0; a < L; ++a) {
    double best = std::numeric_limits<double>::infinity();
    for (int b = 0; b < L; ++b)
      best = std::min(best, double(sums[b]) + std::min(double(c_cost) * std::abs(a - b), double(d_cost)));
    out[a] = static_cast<float>(best);
  }
  float sum = 0.0f;
  for (float v : out) sum += v;
  const float mean = sum / static_cast<float>(L);
  for (float& v : out) v -= mean;
  return out;
}

TEST(ComputeMessage, EqualsBruteForceTruncatedLinearMinConvolution) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> halfSteps(-40, 40);
  for (int L : {2, 3, 8, 17, 64, 256}) {
    for (float c_cost : {0.0f, 0.5f, 1.0f, 3.5f}) {
      for (float d_cost : {0.0f, 1.0f, 4.5f, 100.0f}) {
        std::vector<float> s[4];
        std::vector<float> sums(L);
        for (auto& v : s) {
          v.resize(L);
          for (float& x : v) x = 0.5f * static_cast<float>(halfSteps(random));
        }
        for (int k = 0; k < L; ++k) sums[k] = ((s[0][k] + s[1][k]) + s[2][k]) + s[3][k];
        std::vector<float> expected = bruteForce(sums, c_cost, d_cost);
        std::vector<float> out = message(s[0], s[1], s[2], s[3], c_cost, d_cost);
        for (int k = 0; k < L; ++k)
          ASSERT_TRUE(sameBits(out[k], expected[k]))
              << "L=" << L << " c=" << c_cost << " d=" << d_cost << " k=" << k << ": " << out[k]
              << " vs " << expected[k];
      }
    }
  }
}

// The truncated-quadratic update against the O(L^2) minimum over all label
// pairs, computed in double: min over b of S[b] + min(c_cost * (a - b)^2, d_cost).
std::vector<double> bruteForceQuadratic(const std::vector<float>& sums, double c_cost, double d_cost) {
  const int L = static_cast<int>(sums.size());
  std::vector<double> out(L);
  for (int a = 0; a < L; ++a) {
    double best = std::numeric_limits<double>::infinity();
    for (int b = 0; b < L; ++b) best = std::min(best, double(sums[b]) + std::min(c_cost * (a - b) * (a - b), d_cost));
    out[a] = best;
  }
  return out;
}

std::vector<float> normalised(const std::vector<double>& values) {
  std::vector<float> out(values.begin(), values.end());
  float sum = 0.0f;
  for (float v : out) sum += v;
  const float mean = sum / static_cast<float>(out.size());
  for (float& v : out) v -= mean;
  return out;
}

std::vector<float> quadraticMessage(const std::vector<float>& sums, float c_cost, float d_cost) {
  std::vector<float> zeros(sums.size(), 0.0f), dst(sums.size(), -99.0f);
  computeMessage(dst.data(), sums.data(), zeros.data(), zeros.data(), zeros.data(), static_cast<int>(sums.size()),
                 truncatedQuadratic(c_cost, d_cost));
  return dst;
}

// Steps 2 to 4 alone: the sums in, their minimum as step 1 finds it.
std::vector<float> quadraticConvolution(std::vector<float> values, float c_cost, float d_cost) {
  float minimum = kHugeCost;
  for (float v : values)
    if (v < minimum) minimum = v;
  truncatedQuadraticConvolution(values.data(), static_cast<int>(values.size()), minimum, c_cost, d_cost);
  return values;
}

TEST(ComputeMessageQuadratic, WorkedExample) {
  // Sums (3, 0, 9, 9), c_cost 2, d_cost 4: the envelope gives (2, 0, 2, 9),
  // the truncation caps 9 at 0 + 4, the mean is 2.
  EXPECT_EQ(quadraticMessage({3.0f, 0.0f, 9.0f, 9.0f}, 2.0f, 4.0f), (std::vector<float>{0.0f, -2.0f, 0.0f, 2.0f}));
  // Two parabolas that take turns: (0, 1, 4, 4, 1, 0) before the mean of 10/6.
  const float mean = 10.0f / 6.0f;
  std::vector<float> out = quadraticMessage({0.0f, 30.0f, 30.0f, 30.0f, 30.0f, 0.0f}, 1.0f, 100.0f);
  const float expected[] = {0.0f, 1.0f, 4.0f, 4.0f, 1.0f, 0.0f};
  for (int k = 0; k < 6; ++k) EXPECT_TRUE(sameBits(out[k], expected[k] - mean)) << k << ": " << out[k];
}

TEST(ComputeMessageQuadratic, EqualsBruteForceOnWholeNumbers) {
  // Whole-number sums and c_cost: every value of the envelope is exact in
  // float, so the message must be the brute-force one bit for bit.
  std::mt19937 random(11);
  std::uniform_int_distribution<int> whole(-40, 40);
  for (int L : {1, 2, 3, 8, 17, 64, 256}) {
    for (float c_cost : {0.0f, 0.5f, 1.0f, 2.0f, 5.0f}) {
      for (float d_cost : {0.0f, 3.0f, 40.0f, 1e6f}) {
        for (int spread : {1, 60}) {  // sums far apart leave most parabolas out of the envelope
          std::vector<float> s[4];
          std::vector<float> sums(L);
          for (auto& v : s) {
            v.resize(L);
            for (float& x : v) x = static_cast<float>(whole(random) * spread);
          }
          for (int k = 0; k < L; ++k) sums[k] = ((s[0][k] + s[1][k]) + s[2][k]) + s[3][k];
          const std::vector<float> expected = normalised(bruteForceQuadratic(sums, c_cost, d_cost));
          std::vector<float> out(L, -99.0f);
          computeMessage(out.data(), s[0].data(), s[1].data(), s[2].data(), s[3].data(), L,
                         truncatedQuadratic(c_cost, d_cost));
          for (int k = 0; k < L; ++k)
            ASSERT_TRUE(sameBits(out[k], expected[k]))
                << "L=" << L << " c=" << c_cost << " d=" << d_cost << " spread=" << spread << " k=" << k << ": "
                << out[k] << " vs " << expected[k];
        }
      }
    }
  }
}

TEST(ComputeMessageQuadratic, NearBruteForceOnRandomFloats) {
  // The least over all labels of the very float terms the envelope writes,
  // S[b] + c_cost * float((a - b)^2), capped at d_cost + minimum. Where the
  // float meeting point of two parabolas rounds across a label the envelope
  // may take the neighbouring parabola there, whose value is within a few
  // roundings of the terms; beyond that the two must agree.
  std::mt19937 random(5);
  std::uniform_real_distribution<float> value(-100.0f, 100.0f);
  for (int L : {2, 5, 33, 128, 256}) {
    for (float c_cost : {0.003f, 0.37f, 1.0f, 2.9f, 40.0f}) {
      for (float d_cost : {7.5f, 1e9f}) {
        for (int trial = 0; trial < 20; ++trial) {
          std::vector<float> sums(L);
          for (float& v : sums) v = value(random);
          const float minimum = *std::min_element(sums.begin(), sums.end());
          const std::vector<float> out = quadraticConvolution(sums, c_cost, d_cost);
          for (int a = 0; a < L; ++a) {
            float expected = std::numeric_limits<float>::infinity();
            for (int b = 0; b < L; ++b)
              expected = std::min(expected, sums[b] + (a == b ? 0.0f : c_cost * static_cast<float>((a - b) * (a - b))));
            expected = std::min(expected, d_cost + minimum);
            ASSERT_NEAR(out[a], expected, 8 * std::numeric_limits<float>::epsilon() * (std::fabs(expected) + 100.0f))
                << "L=" << L << " c=" << c_cost << " d=" << d_cost << " a=" << a;
          }
        }
      }
    }
  }
}

TEST(ComputeMessageQuadratic, EdgeCases) {
  const float inf = std::numeric_limits<float>::infinity();
  // One label: the message is exactly zero, whatever the sum.
  for (float v : {-3.5f, 0.0f, 1e30f, inf}) EXPECT_TRUE(sameBits(quadraticMessage({v}, 2.0f, 4.0f)[0], 0.0f)) << v;

  // No cost for a change of label: every value is the least sum, exactly.
  EXPECT_EQ(quadraticConvolution({0.3f, 7.1f, -2.7f, 11.0f, -2.6f}, 0.0f, 50.0f), std::vector<float>(5, -2.7f));

  // One finite sum among infinite and kHugeCost-scale ones: its parabola
  // alone, capped at the truncation.
  for (float other : {inf, kHugeCost, 3e38f}) {
    std::vector<float> sums(9, other);
    sums[5] = 3.0f;
    std::vector<float> out = quadraticConvolution(sums, 1.0f, 10.0f);
    for (int a = 0; a < 9; ++a)
      EXPECT_EQ(out[a], std::min(3.0f + float((a - 5) * (a - 5)), 13.0f)) << other << " a=" << a;
  }

  // Nothing finite: no NaN, every value the cap at d_cost + kHugeCost.
  EXPECT_EQ(quadraticConvolution(std::vector<float>(6, inf), 1.0f, 10.0f), std::vector<float>(6, 10.0f + kHugeCost));
  std::vector<float> flat = quadraticMessage(std::vector<float>(6, inf), 1.0f, 10.0f);
  EXPECT_EQ(flat, std::vector<float>(6, flat[0]));
  EXPECT_TRUE(std::isfinite(flat[0]));
  for (float v : quadraticMessage({kHugeCost, 2 * kHugeCost, kHugeCost, 3e38f}, 1.0f, 10.0f))
    EXPECT_FALSE(std::isnan(v));

  // Truncation active on a wide valley: the cap, not the parabola, beyond
  // the radius sqrt(d_cost / c_cost).
  {
    std::vector<float> sums(20, 50.0f);
    sums[10] = 0.0f;
    std::vector<float> out = quadraticConvolution(sums, 2.0f, 18.0f);
    for (int a = 0; a < 20; ++a) EXPECT_EQ(out[a], std::min(2.0f * float((a - 10) * (a - 10)), 18.0f)) << a;
  }

  // A huge or infinite c_cost keeps each sum where it is (capped), without NaN.
  for (float c_cost : {1e30f, inf})
    EXPECT_EQ(quadraticConvolution({4.0f, -1.0f, 7.0f, 30.0f}, c_cost, 20.0f),
              (std::vector<float>{4.0f, -1.0f, 7.0f, 19.0f}))
        << c_cost;
}

TEST(ComputeMessage, SingleLabelGivesExactlyZero) {
  for (float v : {-3.5f, 0.0f, 7.0f, 1e30f, 0.1f}) {
    std::vector<float> out = message({v}, {0.25f}, {v}, {-1.0f}, 2.0f, 4.0f);
    EXPECT_TRUE(sameBits(out[0], 0.0f)) << v << " gives " << out[0];
  }
}

TEST(ComputeMessage, ZeroSmoothnessCostGivesOneCommonValue) {
  std::vector<float> sums = {0.3f, 7.1f, -2.7f, 11.0f, -2.6f, 5.5f, 0.0f};
  std::vector<float> out = message(sums, 0.0f, 50.0f);
  for (float v : out) {
    EXPECT_TRUE(sameBits(v, out[0]));
    EXPECT_LE(std::fabs(v), 8 * std::numeric_limits<float>::epsilon() * 2.7f);
  }
}

TEST(ComputeMessage, NanIsNeverReplaced) {
  // An fmin-style minimum would drop the NaN and leave a finite message.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::vector<float> sums : {std::vector<float>{nan, 0.0f, 5.0f}, std::vector<float>{0.0f, nan, 5.0f},
                                  std::vector<float>{0.0f, 5.0f, nan}}) {
    for (float v : message(sums, 1.0f, 10.0f)) EXPECT_TRUE(std::isnan(v));
  }
}

TEST(ComputeMessage, EqualValuesAreNeverReplaced) {
  // -0 equals +0: a pass or a truncation that replaced equal values would
  // turn the middle -0 into +0, and -0 - 0 keeps the sign.
  const std::vector<float> z = {0.0f, -0.0f, 0.0f};
  std::vector<float> out = message(z, z, z, z, 0.0f, 0.0f);
  EXPECT_FALSE(std::signbit(out[0]));
  EXPECT_TRUE(std::signbit(out[1]));
  EXPECT_FALSE(std::signbit(out[2]));
  EXPECT_EQ(out[1], 0.0f);
}

// One level of w x h pixels with L labels, filled with distinct values.
struct Level {
  int w, h, L;
  std::vector<float> buffers[kMessageKinds];  // indexed by MessageKind
  std::vector<float> bound;

  Level(int width, int height, int labels, unsigned seed) : w(width), h(height), L(labels) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-5.0f, 5.0f);
    for (auto& b : buffers) {
      b.resize(static_cast<std::size_t>(w) * h * L);
      for (float& v : b) v = value(random);
    }
    std::uniform_real_distribution<float> strength(0.0f, 1.0f);
    bound.resize(static_cast<std::size_t>(w) * h);
    for (float& v : bound) v = strength(random);
  }

  const float* vec(MessageKind kind, int x, int y) const {
    return buffers[kind].data() + (static_cast<std::size_t>(y) * w + x) * L;
  }

  void run(int t, bool withBound, float c_cost = 1.5f, float d_cost = 6.0f) {
    sweep(viewOver(L, truncatedLinear(c_cost, d_cost), w, h, buffers[fromAbove].data(), buffers[fromBelow].data(),
                   buffers[fromLeft].data(), buffers[fromRight].data(), buffers[dataCost].data(),
                   withBound ? bound.data() : nullptr),
          t);
  }
};

// For each received message: where its sender lies, and which of the
// sender's own messages go into it after the sender's data cost.
struct Direction {
  MessageKind kind;
  int dx, dy;
  MessageKind same, side1, side2;
};
constexpr Direction kDirections[] = {
    {fromAbove, 0, -1, fromAbove, fromLeft, fromRight},
    {fromBelow, 0, 1, fromBelow, fromLeft, fromRight},
    {fromLeft, -1, 0, fromLeft, fromAbove, fromBelow},
    {fromRight, 1, 0, fromRight, fromAbove, fromBelow},
};

bool vectorUnchanged(const Level& before, const Level& after, MessageKind kind, int x, int y) {
  return std::memcmp(before.vec(kind, x, y), after.vec(kind, x, y), sizeof(float) * before.L) == 0;
}

struct ColourCase {
  int t;
  std::vector<std::pair<int, int>> updated;
};

TEST(Sweep, WritesExactlyTheMessagesOfOneCheckerboardColour) {
  const ColourCase cases[] = {
      {0, {{0, 0}, {2, 0}, {1, 1}, {3, 1}, {0, 2}, {2, 2}}},
      {1, {{1, 0}, {3, 0}, {0, 1}, {2, 1}, {1, 2}, {3, 2}}},
      {2, {{0, 0}, {2, 0}, {1, 1}, {3, 1}, {0, 2}, {2, 2}}},
  };
  for (const ColourCase& c : cases) {
    Level before(4, 3, 3, 11), after(4, 3, 3, 11);
    after.run(c.t, true);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 4; ++x) {
        bool updated = std::find(c.updated.begin(), c.updated.end(), std::pair{x, y}) != c.updated.end();
        for (const Direction& d : kDirections) {
          bool hasSender = x + d.dx >= 0 && x + d.dx < 4 && y + d.dy >= 0 && y + d.dy < 3;
          EXPECT_EQ(!vectorUnchanged(before, after, d.kind, x, y), updated && hasSender)
              << "t=" << c.t << " pixel (" << x << "," << y << ") kind " << d.kind;
        }
        EXPECT_TRUE(vectorUnchanged(before, after, dataCost, x, y));
      }
    }
  }
}

TEST(Sweep, EachMessageComesFromItsSenderScaledByTheSendersBoundary) {
  struct Size {
    int w, h;
  };
  for (Size size : {Size{1, 5}, Size{5, 1}, Size{4, 3}, Size{5, 4}}) {
    for (bool withBound : {false, true}) {
      for (int t : {0, 1}) {
        Level before(size.w, size.h, 5, 3), after(size.w, size.h, 5, 3);
        after.run(t, withBound);
        for (int y = 0; y < size.h; ++y) {
          for (int x = (t + y) % 2; x < size.w; x += 2) {
            for (const Direction& d : kDirections) {
              int sx = x + d.dx, sy = y + d.dy;
              if (sx < 0 || sx >= size.w || sy < 0 || sy >= size.h) continue;
              std::vector<float> expected(5);
              computeMessage(expected.data(), before.vec(dataCost, sx, sy), before.vec(d.same, sx, sy),
                             before.vec(d.side1, sx, sy), before.vec(d.side2, sx, sy), 5,
                             truncatedLinear(1.5f, 6.0f));
              const float weight = withBound ? 1.0f - before.bound[sy * size.w + sx] : 1.0f;
              for (int k = 0; k < 5; ++k)
                ASSERT_TRUE(sameBits(after.vec(d.kind, x, y)[k], expected[k] * weight))
                    << size.w << "x" << size.h << " t=" << t << " bound=" << withBound << " (" << x << ","
                    << y << ") kind " << d.kind << " k=" << k;
            }
          }
        }
      }
    }
  }
}

TEST(Sweep, SinglePixelLevelIsLeftAsItWas) {
  for (int t : {0, 1}) {
    Level before(1, 1, 4, 5), after(1, 1, 4, 5);
    after.bound[0] = 0.5f;
    after.run(t, true);
    for (const Direction& d : kDirections) EXPECT_TRUE(vectorUnchanged(before, after, d.kind, 0, 0));
  }
}

TEST(Sweep, FullBoundarySilencesThatNeighbour) {
  Level level(3, 3, 4, 9);
  std::fill(level.bound.begin(), level.bound.end(), 0.0f);
  level.bound[1] = 1.0f;  // pixel (1, 0), above (1, 1)
  level.run(0, true);     // (1, 1) has x + y + t even
  for (int k = 0; k < 4; ++k) EXPECT_EQ(level.vec(fromAbove, 1, 1)[k], 0.0f);
  // Its other neighbours still speak.
  for (MessageKind kind : {fromBelow, fromLeft, fromRight}) {
    const float* v = level.vec(kind, 1, 1);
    EXPECT_TRUE(std::any_of(v, v + 4, [](float x) { return x != 0.0f; })) << kind;
  }
}

}  // namespace
}  // namespace quillmar

// The stereo costs as the compact solver takes them, and the census
// signatures under them, against straightforward versions: per pixel and
// label the code's cost, the gradient blend and the rounding, each written
// out as it is defined.
#include "stereo/compact_costs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <random>
#include <vector>

#include "platform/instruction_sets.h"
#include "solver/compact_solver.h"

namespace quillmar {
namespace {

// A pair whose right view is the left one shifted by 3 with a little
// noise, so that good matches (small sums and few differing bits) occur
// beside bad ones and every part of the cost's range is reached.
struct Pair {
  StereoView left, right;
};

Pair makePair(int width, int height, int channels, unsigned seed) {
  std::mt19937 random(seed);
  ColourImage left, right;
  left.width = right.width = width;
  left.height = right.height = height;
  left.channels = right.channels = channels;
  left.pixels.resize(static_cast<std::size_t>(width) * height * channels);
  right.pixels.resize(left.pixels.size());
  // Blocks of 3 pixels of one value: flat stretches and edges alike.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * channels + c;
        left.pixels[i] = x % 3 == 0 ? static_cast<std::uint8_t>(random() & 255) : left.pixels[i - channels];
      }
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) {
        const int from = std::min(x + 3, width - 1);
        const int value = left.pixels[(static_cast<std::size_t>(y) * width + from) * channels + c] +
                          static_cast<int>(random() % 5) - 2;
        right.pixels[(static_cast<std::size_t>(y) * width + x) * channels + c] =
            static_cast<std::uint8_t>(std::clamp(value, 0, 255));
      }
  return Pair{StereoView{left, greyOf(left)}, StereoView{right, greyOf(right)}};
}

// Each cell from the matcher's code and its cost, blended and rounded as
// the definitions say.
std::vector<int> straightforwardCosts(const StereoMatcher& matcher, const GradientCostOptions& gradient, float perCost) {
  const StereoCostOptions& costs = matcher.options;
  const int w = matcher.left.grey.width, h = matcher.left.grey.height, L = costs.labelCount;
  const bool blend = costs.kind == StereoCostKind::adCensus && gradient.share > 0.0f;
  const std::vector<int> leftGradient = horizontalGradient(matcher.left.grey);
  const std::vector<int> rightGradient = horizontalGradient(matcher.right.grey);
  const float keep = 1.0f - gradient.share;
  const float perStep = gradient.share * largestStereoCost(costs) / gradient.truncate;
  const int steps = static_cast<int>(gradient.truncate);
  std::vector<int> result(static_cast<std::size_t>(w) * h * L);
  std::vector<unsigned short> codes(static_cast<std::size_t>(w) * L);
  for (int y = 0; y < h; ++y) {
    stereoCodesRow(matcher, y, codes.data());
    for (int x = 0; x < w; ++x) {
      for (int l = 0; l < L; ++l) {
        float cost = matcher.costOfCode[codes[static_cast<std::size_t>(x) * L + l]];
        if (blend) {
          const int match = std::max(x - costs.minDisparity - l, 0);
          const int difference =
              std::min(std::abs(leftGradient[static_cast<std::size_t>(y) * w + x] -
                                rightGradient[static_cast<std::size_t>(y) * w + match]),
                       steps);
          cost = keep * cost + perStep * static_cast<float>(difference);
        }
        result[(static_cast<std::size_t>(y) * w + x) * L + l] =
            std::min(static_cast<int>(cost * perCost + 0.5f), kCompactMaxCost);
      }
    }
  }
  return result;
}

struct CostCase {
  const char* name;
  int channels;
  StereoCostKind kind;
  int window;
  int minDisparity;
  float truncate;
  float weight;
  float gradientShare;
  bool prior;
  bool birchfieldTomasi;
};

// Truncations that clamp the sums early, late (300: not before the largest
// colour sum) and at a fraction; matches left of column 0 for the whole
// row (a minimum disparity beyond the width); the occlusion prior's codes;
// the plain difference.
const CostCase kCostCases[] = {
    {"colourDefaults", 3, StereoCostKind::adCensus, 7, 0, kAdCensusTruncate, 1.0f, 0.1f, false, false},
    {"greyDefaults", 1, StereoCostKind::adCensus, 7, 0, kAdCensusTruncate, 1.0f, 0.1f, false, false},
    {"colourWindow3Shifted", 3, StereoCostKind::adCensus, 3, 5, 20.5f, 2.0f, 0.1f, false, false},
    {"greyWindow5NoGradient", 1, StereoCostKind::adCensus, 5, 2, 7.25f, 0.5f, 0.0f, false, false},
    {"colourNoGradient", 3, StereoCostKind::adCensus, 7, 2, kAdCensusTruncate, 1.0f, 0.0f, false, false},
    {"colourTruncationBeyondEverySum", 3, StereoCostKind::adCensus, 7, 1, 300.0f, 1.0f, 0.3f, false, false},
    {"matchesAllLeftOfTheImage", 3, StereoCostKind::adCensus, 7, 40, kAdCensusTruncate, 1.0f, 0.1f, false, false},
    {"occlusionPrior", 3, StereoCostKind::adCensus, 7, 0, kAdCensusTruncate, 1.0f, 0.1f, true, false},
    {"plainDifference", 1, StereoCostKind::absoluteDifference, 7, 1, kDifferenceTruncate, 1.0f, 0.1f, false, false},
    {"birchfieldTomasi", 3, StereoCostKind::absoluteDifference, 7, 0, 9.5f, 3.0f, 0.1f, false, true},
};

void PrintTo(const CostCase& c, std::ostream* os) { *os << c.name; }

class CompactCosts : public ::testing::TestWithParam<CostCase> {};

TEST_P(CompactCosts, EveryCellAsItsDefinitionGivesIt) {
  const CostCase& c = GetParam();
  // Odd width: the odd half of each line is one pixel shorter.
  const int width = 37, height = 9;
  StereoCostOptions options;
  options.labelCount = 11;
  options.kind = c.kind;
  options.censusWindow = c.window;
  options.minDisparity = c.minDisparity;
  options.truncate = c.truncate;
  options.weight = c.weight;
  options.occlusionPrior = c.prior;
  options.birchfieldTomasi = c.birchfieldTomasi;
  const Pair pair = makePair(width, height, c.channels, 7);
  const StereoMatcher matcher = makeStereoMatcher(pair.left, pair.right, options);
  if (c.prior) {
    ASSERT_TRUE(std::any_of(matcher.background.begin(), matcher.background.end(), [](int b) { return b >= 0; }));
  }
  const GradientCostOptions gradient{c.gradientShare, 8.0f};
  // As the disparity map scales them: the largest cost becomes 240 steps.
  const float perCost = 240.0f / largestStereoCost(options);
  const std::vector<int> expected = straightforwardCosts(matcher, gradient, perCost);
  CompactWorkspace workspace;
  std::uint8_t* out = prepareCompact(workspace, width, height, options.labelCount, false);
  int smallest = kCompactMaxCost, largest = 0;
  for (const InstructionSet set : machineInstructionSets()) {
    const ScopedInstructionSetLimit limit(set);
    SCOPED_TRACE(::testing::Message() << "instruction sets up to " << instructionSetName(set));
    std::fill(out, out + compactIndex(workspace, 0, height, 0), std::uint8_t{0xff});
    CompactCostBuffers buffers;
    compactCosts(matcher, gradient, perCost, workspace, out, buffers);
    int wrong = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int l = 0; l < options.labelCount; ++l) {
          const int want = expected[(static_cast<std::size_t>(y) * width + x) * options.labelCount + l];
          const int got = compactCost(workspace, x, y, l);
          smallest = std::min(smallest, want);
          largest = std::max(largest, want);
          if (got != want && ++wrong <= 5)
            ADD_FAILURE() << "pixel (" << x << ", " << y << ") label " << l << ": " << got << ", not " << want;
        }
    EXPECT_EQ(wrong, 0);
  }
  // The fixture reaches both ends of the range.
  EXPECT_LT(smallest, 40);
  EXPECT_GT(largest, 200);
}

// The mirrored pair's costs, reflected from the pair's, against those
// computed for the mirror directly: odd and even widths (the runs of even
// and odd pixels swap places or not), a minimum disparity, labels reaching
// past the image, each gradient and cost path. The cells matched to
// column 0 are the ones not reflected.
TEST(CompactMirroredCosts, TheReflectedCostsAreThoseOfTheMirrorComputedDirectly) {
  struct MirrorCase {
    int width, channels, minDisparity, labels;
    StereoCostKind kind;
    float gradientShare;
    bool birchfieldTomasi;
  };
  const MirrorCase cases[] = {
      {37, 3, 0, 11, StereoCostKind::adCensus, 0.1f, false},
      {83, 3, 2, 11, StereoCostKind::adCensus, 0.1f, false},  // runs of several eight-byte words
      {38, 3, 3, 11, StereoCostKind::adCensus, 0.1f, false},
      {37, 1, 5, 13, StereoCostKind::adCensus, 0.0f, false},
      {20, 3, 4, 24, StereoCostKind::adCensus, 0.1f, false},   // labels beyond the width
      {101, 3, 3, 40, StereoCostKind::adCensus, 0.1f, false},  // many runs of 16 pixels, at the border too
      {70, 3, 0, 20, StereoCostKind::adCensus, 0.0f, false},
      {67, 1, 1, 30, StereoCostKind::adCensus, 0.1f, false},
      {9, 3, 30, 4, StereoCostKind::adCensus, 0.1f, false},  // every match clamped
      {36, 1, 2, 9, StereoCostKind::absoluteDifference, 0.0f, false},
      {35, 3, 1, 9, StereoCostKind::absoluteDifference, 0.0f, true},
  };
  const int height = 6;
  for (const MirrorCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "width " << c.width << ", " << c.channels << " channels, minimum "
                                      << c.minDisparity << ", " << c.labels << " labels, kind "
                                      << static_cast<int>(c.kind));
    StereoCostOptions options;
    options.labelCount = c.labels;
    options.kind = c.kind;
    options.minDisparity = c.minDisparity;
    options.occlusionPrior = false;
    options.birchfieldTomasi = c.birchfieldTomasi;
    if (c.kind == StereoCostKind::absoluteDifference) options.truncate = kDifferenceTruncate;
    const Pair pair = makePair(c.width, height, c.channels, 5);
    const GradientCostOptions gradient{c.gradientShare, 8.0f};
    const float perCost = 240.0f / largestStereoCost(options);
    const StereoMatcher matcher = makeStereoMatcher(pair.left, pair.right, options);
    const StereoMatcher mirror = mirroredMatcher(matcher);
    const std::vector<int> expected = straightforwardCosts(mirror, gradient, perCost);
    for (const InstructionSet set : machineInstructionSets()) {
      const ScopedInstructionSetLimit limit(set);
      SCOPED_TRACE(::testing::Message() << "instruction sets up to " << instructionSetName(set));
      CompactWorkspace workspace;
      std::uint8_t* out = prepareCompact(workspace, c.width, height, c.labels, false);
      CompactCostBuffers buffers;
      compactCosts(matcher, gradient, perCost, workspace, out, buffers);
      compactMirroredCosts(mirror, gradient, perCost, workspace, out, buffers);
      int wrong = 0;
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < c.width; ++x)
          for (int l = 0; l < c.labels; ++l) {
            const int want = expected[(static_cast<std::size_t>(y) * c.width + x) * c.labels + l];
            const int got = compactCost(workspace, x, y, l);
            if (got != want && ++wrong <= 5)
              ADD_FAILURE() << "pixel (" << x << ", " << y << ") label " << l << ": " << got << ", not " << want;
          }
      EXPECT_EQ(wrong, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CompactCosts, ::testing::ValuesIn(kCostCases),
                         [](const ::testing::TestParamInfo<CostCase>& info) { return info.param.name; });

// Bit i set when the i-th pixel of the window (row by row, centre left
// out, clamped to the image) is darker than the centre.
std::uint64_t straightforwardSignature(const GreyImage& image, int x, int y, int window) {
  const int r = window / 2;
  std::uint64_t bits = 0;
  int bit = 0;
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const int xx = std::clamp(x + dx, 0, image.width - 1), yy = std::clamp(y + dy, 0, image.height - 1);
      if (image.at(xx, yy) < image.at(x, y)) bits |= std::uint64_t{1} << bit;
      ++bit;
    }
  return bits;
}

TEST(CensusSignatures, EveryPixelAsItsWindowGivesItOnImagesNarrowerThanTheWindowToo) {
  const int sizes[][2] = {{1, 1}, {2, 5}, {3, 2}, {6, 7}, {41, 13}};
  for (const auto& size : sizes) {
    const Pair pair = makePair(size[0], size[1], 1, 11);
    for (const int window : {3, 5, 7}) {
      const std::vector<std::uint64_t> signatures = censusSignatures(pair.left.grey, window);
      for (int y = 0; y < size[1]; ++y)
        for (int x = 0; x < size[0]; ++x)
          ASSERT_EQ(signatures[static_cast<std::size_t>(y) * size[0] + x],
                    straightforwardSignature(pair.left.grey, x, y, window))
              << size[0] << " x " << size[1] << ", window " << window << ", pixel (" << x << ", " << y << ")";
    }
  }
}

// Pixel x of a row becomes pixel width - 1 - x, its channels in order.
std::vector<std::uint8_t> reversedPixels(const std::vector<std::uint8_t>& pixels, int width, int height, int channels) {
  std::vector<std::uint8_t> flipped(pixels.size());
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        flipped[(static_cast<std::size_t>(y) * width + (width - 1 - x)) * channels + c] =
            pixels[(static_cast<std::size_t>(y) * width + x) * channels + c];
  return flipped;
}

// The mirrored pair's matcher, copied from the pair's or made from it in
// place, for a cost with signatures and one without.
TEST(MirroredMatcher, ViewsSwappedAndMirroredWithTheirSignaturesCopiedOrInPlace) {
  const int width = 23, height = 5;
  for (const StereoCostKind kind : {StereoCostKind::adCensus, StereoCostKind::absoluteDifference}) {
    for (const int channels : {1, 3}) {
      StereoCostOptions options;
      options.kind = kind;
      options.labelCount = 4;
      options.occlusionPrior = false;
      const Pair pair = makePair(width, height, channels, 3);
      const StereoMatcher matcher = makeStereoMatcher(pair.left, pair.right, options);
      const StereoMatcher copied = mirroredMatcher(matcher);
      const StereoMatcher moved = mirroredMatcher(makeStereoMatcher(pair.left, pair.right, options));
      for (const StereoMatcher* mirror : {&copied, &moved}) {
        const char* how = mirror == &copied ? "copied" : "in place";
        SCOPED_TRACE(::testing::Message() << how << ", " << channels << " channels, kind " << static_cast<int>(kind));
        EXPECT_EQ(mirror->left.colour.pixels, reversedPixels(pair.right.colour.pixels, width, height, channels));
        EXPECT_EQ(mirror->right.colour.pixels, reversedPixels(pair.left.colour.pixels, width, height, channels));
        EXPECT_EQ(mirror->left.grey.pixels, reversedPixels(pair.right.grey.pixels, width, height, 1));
        EXPECT_EQ(mirror->right.grey.pixels, reversedPixels(pair.left.grey.pixels, width, height, 1));
        if (kind == StereoCostKind::adCensus) {
          EXPECT_EQ(mirror->leftCensus, mirroredRows(matcher.rightCensus, width, height));
          EXPECT_EQ(mirror->rightCensus, mirroredRows(matcher.leftCensus, width, height));
        } else {
          EXPECT_TRUE(mirror->leftCensus.empty() && mirror->rightCensus.empty());
        }
        EXPECT_EQ(mirror->costOfCode, matcher.costOfCode);
      }
    }
  }
}

}  // namespace
}  // namespace quillmar

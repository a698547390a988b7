// Restoration: the noise estimate, denoise as a library call on small
// synthetic images (a step edge, flat areas, levels, colour), and the
// denoise command.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "restoration/image_restoration.h"
#include "restoration/noise_estimate.h"
#include "restoration/restoration.h"
#include "quillmar/denoise.h"
#include "tests/support/costs_tool.h"

namespace quillmar::testing {
namespace {

// Clean values plus Gaussian noise, rounded and clipped as an 8-bit file holds them.
std::vector<std::uint8_t> withNoise(const std::vector<double>& clean, double sigma, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  std::vector<std::uint8_t> pixels(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i)
    pixels[i] = static_cast<std::uint8_t>(std::clamp(std::lround(clean[i] + noise(generator)), 0L, 255L));
  return pixels;
}

std::vector<double> cleanImage(int w, int h, const std::function<double(int, int)>& value) {
  std::vector<double> pixels(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels[static_cast<std::size_t>(y) * w + x] = value(x, y);
  return pixels;
}

struct NoiseCase {
  const char* name;
  std::function<double(int, int)> scene;
};

// Flat, a ramp, edges and a texture: the estimate stays within 15 % of the
// noise that was added, from light to heavy.
TEST(NoiseEstimate, WithinFifteenPercentOnKnownNoise) {
  const std::vector<NoiseCase> scenes = {
      {"flat", [](int, int) { return 128.0; }},
      {"ramp", [](int x, int y) { return 40.0 + 0.8 * x + 0.3 * y; }},
      {"squares", [](int x, int y) { return ((x / 24 + y / 24) % 2) ? 180.0 : 70.0; }},
      {"waves", [](int x, int y) { return 128.0 + 40.0 * std::sin(x * 0.4) * std::cos(y * 0.3); }},
  };
  const int w = 192, h = 160;
  for (const NoiseCase& scene : scenes) {
    for (double sigma : {3.0, 10.0, 25.0}) {
      const std::vector<std::uint8_t> noisy = withNoise(cleanImage(w, h, scene.scene), sigma, 7);
      const double estimate = estimateNoiseSigma(noisy.data(), w, h, w);
      EXPECT_NEAR(estimate, sigma, 0.15 * sigma) << scene.name << ", sigma " << sigma;
    }
  }
}

TEST(NoiseEstimate, StrideAndStepPickOneChannel) {
  const int w = 96, h = 80;
  const std::vector<std::uint8_t> quiet = withNoise(cleanImage(w, h, [](int, int) { return 100.0; }), 2.0, 1);
  const std::vector<std::uint8_t> loud = withNoise(cleanImage(w, h, [](int, int) { return 100.0; }), 20.0, 2);
  // Interleaved as quiet, loud, quiet with two bytes of padding per row.
  const std::ptrdiff_t stride = 3 * w + 2;
  std::vector<std::uint8_t> interleaved(stride * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      interleaved[y * stride + 3 * x] = quiet[y * w + x];
      interleaved[y * stride + 3 * x + 1] = loud[y * w + x];
      interleaved[y * stride + 3 * x + 2] = quiet[y * w + x];
    }
  EXPECT_NEAR(estimateNoiseSigma(interleaved.data() + 1, w, h, stride, 3), 20.0, 3.0);
  EXPECT_NEAR(estimateNoiseSigma(interleaved.data(), w, h, stride, 3), 2.0, 0.3);
  EXPECT_EQ(estimateNoiseSigma(interleaved.data(), 2, 2, stride, 3), 0.0);
}

TEST(NoiseEstimate, CleanImageHasNoNoise) {
  const int w = 64, h = 48;
  std::vector<std::uint8_t> squares(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) squares[y * w + x] = ((x / 8 + y / 8) % 2) ? 200 : 50;
  EXPECT_EQ(estimateNoiseSigma(squares.data(), w, h, w), 0.0);
}

// ---------------------------------------------------------------------------
// The belief mean.

TEST(BeliefMean, LeastBeliefWithoutTemperatureAndBetweenLabelsWithIt) {
  const std::vector<float> beliefs = {9.0f, 1.0f, 1.0f, 9.0f};  // L = 4: levels 0, 85, 170, 255
  EXPECT_EQ(beliefMean(beliefs.data(), 4, 0.0f), 170.0f);     // the tie goes to the higher label
  EXPECT_NEAR(beliefMean(beliefs.data(), 4, 1.0f), 127.5f, 0.1f);
  const std::vector<float> leaning = {50.0f, 0.0f, 1.0f, 50.0f};
  const float mean = beliefMean(leaning.data(), 4, 1.0f);
  EXPECT_GT(mean, 85.0f);
  EXPECT_LT(mean, 127.5f);
}

// A band of labels reads as the same grey values as the whole labelling:
// a band of every label gives beliefMean's bits; a band around the least
// whose outside beliefs weigh nothing gives the same value, exactly so at
// temperature 0 (the highest of tied labels again).
TEST(BeliefMean, BandReadsAsTheWholeLabelling) {
  struct Case {
    std::vector<float> beliefs;
    float temperature;
  };
  const std::vector<Case> cases = {
      {{9.0f, 1.0f, 1.0f, 9.0f}, 0.0f},
      {{9.0f, 1.0f, 1.0f, 9.0f}, 1.0f},
      {{3.0f, 2.5f, 2.0f, 2.0f, 2.5f, 7.0f, 9.0f, 8.0f, 9.5f, 4.0f, 2.0f, 6.0f}, 0.0f},
      {{3.0f, 2.5f, 2.0f, 2.1f, 2.5f, 7.0f, 9.0f, 8.0f, 9.5f, 4.0f, 2.2f, 6.0f}, 0.7f},
      {{5.0f, 4.0f, 3.0f, 2.0f, 1.0f, 0.5f, 0.25f, 0.0f, 0.25f, 0.5f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f}, 2.0f},
  };
  for (const Case& c : cases) {
    const int L = static_cast<int>(c.beliefs.size());
    const float whole = beliefMean(c.beliefs.data(), L, c.temperature);
    const float band = bandBeliefMean(c.beliefs.data(), L, 0, L, c.temperature);
    EXPECT_EQ(std::memcmp(&whole, &band, sizeof(float)), 0) << L << " labels, temperature " << c.temperature;
  }
  // 40 labels, the least at 27; the band 22 to 33 holds every weight above
  // exp(-12) and misses only those below exp(-40).
  const int L = 40;
  std::vector<float> beliefs(L);
  for (int l = 0; l < L; ++l) beliefs[l] = std::abs(l - 27.3f) < 6.0f ? 0.5f * (l - 27.3f) * (l - 27.3f) : 60.0f;
  for (float temperature : {0.0f, 0.5f, 1.0f}) {
    const float whole = beliefMean(beliefs.data(), L, temperature);
    const float band = bandBeliefMean(beliefs.data() + 22, 12, 22, L, temperature);
    if (temperature == 0.0f) {
      EXPECT_EQ(band, restoreLevel(27, L));
      EXPECT_EQ(band, whole);
    } else {
      EXPECT_NEAR(band, whole, 1e-4f) << temperature;
    }
  }
}

// ---------------------------------------------------------------------------
// denoise as a library call.

// A plane is solved over the band of labels around its rough values, not
// over all of them: the result is the all-label solve's within a grey level
// on a few values at most (the band holds every label whose belief weighs),
// on a narrow-range image, whose band starts far above label 0, on one that
// spans the labels and in colour. Whole planes, so that the tiles are alike.
TEST(Denoise, BandsAgreeWithEveryLabel) {
  const int w = 160, h = 120;
  struct Scene {
    const char* name;
    int channels;
    double low, high;  // the clean range
  };
  for (const Scene& scene : {Scene{"narrow grey", 1, 90.0, 130.0}, Scene{"wide grey", 1, 10.0, 245.0},
                             Scene{"colour", 3, 60.0, 200.0}}) {
    std::vector<double> clean(static_cast<std::size_t>(w) * h * scene.channels);
    for (std::size_t i = 0; i < clean.size(); ++i) {
      const int x = static_cast<int>((i / scene.channels) % w), y = static_cast<int>((i / scene.channels) / w);
      const double t = (x - 80) * (x - 80) + (y - 60) * (y - 60) < 35 * 35 ? 1.0 : 0.3 * x / w;
      clean[i] = scene.low + (scene.high - scene.low) * t * (1.0 - 0.2 * (i % scene.channels));
    }
    const std::vector<std::uint8_t> noisy = withNoise(clean, 8.0, 11);
    RestoreImageOptions options;
    options.threads = 3;
    RestoreLayout everyLabel;
    everyLabel.bandReach = 0.0f;
    const RestoredImage all = restoreImage(noisy.data(), w, h, scene.channels, w * scene.channels, options, everyLabel);
    const RestoredImage banded =
        restoreImage(noisy.data(), w, h, scene.channels, w * scene.channels, options, RestoreLayout{});
    ASSERT_EQ(banded.pixels.size(), all.pixels.size()) << scene.name;
    int largest = 0;
    std::size_t moved = 0;
    for (std::size_t i = 0; i < all.pixels.size(); ++i) {
      const int d = std::abs(all.pixels[i] - banded.pixels[i]);
      largest = std::max(largest, d);
      moved += d > 0;
    }
    EXPECT_LE(largest, 1) << scene.name;
    EXPECT_LT(moved, all.pixels.size() / 50) << scene.name;
  }
}

DenoisedImage denoiseGrey(const std::vector<std::uint8_t>& pixels, int w, int h, DenoiseOptions options = {}) {
  options.threads = 2;
  return denoise(pixels.data(), w, h, 1, w, options);
}

// A vertical step edge under noise: the edge stays where it was, to within
// a pixel in every row, and both sides come out flat.
TEST(Denoise, StepEdgeStaysAndFlatAreasComeOutFlat) {
  const int w = 64, h = 48, edge = 29;  // columns 0..28 dark, 29.. bright
  const auto step = [&](int x, int) { return x < edge ? 70.0 : 170.0; };
  for (double sigma : {10.0, 25.0}) {
    const std::vector<std::uint8_t> noisy = withNoise(cleanImage(w, h, step), sigma, 11);
    const DenoisedImage result = denoiseGrey(noisy, w, h);
    ASSERT_EQ(result.pixels.size(), noisy.size());
    EXPECT_NEAR(result.sigma, sigma, 0.15 * sigma);
    double darkSum = 0.0, brightSum = 0.0, darkSquares = 0.0, brightSquares = 0.0;
    int darkCount = 0, brightCount = 0;
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* row = result.pixels.data() + y * w;
      // The first column past the middle grey.
      const int found = static_cast<int>(std::find_if(row, row + w, [](std::uint8_t v) { return v > 120; }) - row);
      EXPECT_LE(std::abs(found - edge), 1) << "row " << y << ", sigma " << sigma;
      for (int x = 0; x < w; ++x) {
        if (std::abs(x - edge) < 3) continue;
        const double v = row[x];
        if (x < edge) {
          darkSum += v, darkSquares += v * v, ++darkCount;
        } else {
          brightSum += v, brightSquares += v * v, ++brightCount;
        }
      }
    }
    const double darkMean = darkSum / darkCount, brightMean = brightSum / brightCount;
    EXPECT_NEAR(darkMean, 70.0, 2.0) << sigma;
    EXPECT_NEAR(brightMean, 170.0, 2.0) << sigma;
    // Flat: the spread left is a small part of the noise.
    EXPECT_LT(std::sqrt(darkSquares / darkCount - darkMean * darkMean), sigma / 3) << sigma;
    EXPECT_LT(std::sqrt(brightSquares / brightCount - brightMean * brightMean), sigma / 3) << sigma;
  }
}

// A gentle ramp (half a grey level a pixel) stays a ramp: the labelling
// alone left it as terraces, runs of one value far longer than the ramp's
// own (13.9 pixels on average at sigma 25), and a flat area keeps no specks
// (pixels a quarter sigma or more off their 3 x 3 median: the labelling
// alone left 16 at sigma 10).
TEST(Denoise, RampStaysARampAndFlatAreasKeepNoSpecks) {
  const int w = 128, h = 64;
  for (double sigma : {10.0, 25.0}) {
    const std::vector<double> ramp = cleanImage(w, h, [](int x, int) { return 60.0 + 0.5 * x; });
    const DenoisedImage result = denoiseGrey(withNoise(ramp, sigma, 31), w, h);
    ASSERT_EQ(result.pixels.size(), ramp.size());
    double longestRuns = 0.0, worstColumn = 0.0;
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* row = result.pixels.data() + static_cast<std::size_t>(y) * w;
      int longest = 1, run = 1;
      for (int x = 1; x < w; ++x) longest = std::max(longest, run = row[x] == row[x - 1] ? run + 1 : 1);
      longestRuns += longest;
    }
    for (int x = 4; x + 4 < w; ++x) {
      double column = 0.0;
      for (int y = 4; y + 4 < h; ++y) column += result.pixels[static_cast<std::size_t>(y) * w + x];
      worstColumn = std::max(worstColumn, std::abs(column / (h - 8) - ramp[x]));
    }
    EXPECT_LT(longestRuns / h, 11.0) << "sigma " << sigma;
    EXPECT_LT(worstColumn, 3.0) << "sigma " << sigma;

    const int side = 96;
    const DenoisedImage flat =
        denoiseGrey(withNoise(cleanImage(side, side, [](int, int) { return 128.0; }), sigma, 32), side, side);
    int specks = 0;
    for (int y = 1; y + 1 < side; ++y)
      for (int x = 1; x + 1 < side; ++x) {
        std::vector<int> around;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) around.push_back(flat.pixels[static_cast<std::size_t>(y + dy) * side + x + dx]);
        std::nth_element(around.begin(), around.begin() + 4, around.end());
        specks += std::abs(flat.pixels[static_cast<std::size_t>(y) * side + x] - around[4]) >= sigma / 4;
      }
    EXPECT_LE(specks, 2) << "sigma " << sigma;
  }
}

// The result is positive, in the input's range, and holds only the levels
// k * 255 / (N - 1), rounded.
TEST(Denoise, ResultLevelsAreThePositiveGreyLevels) {
  const int w = 48, h = 32;
  const auto scene = [](int x, int y) { return x < 24 ? 30.0 : (y < 16 ? 225.0 : 136.0); };
  const std::vector<std::uint8_t> noisy = withNoise(cleanImage(w, h, scene), 8.0, 3);
  for (int levels : {2, 16, 32, 256}) {
    DenoiseOptions options;
    options.levels = levels;
    const DenoisedImage result = denoiseGrey(noisy, w, h, options);
    std::set<int> allowed;
    for (int k = 0; k < levels; ++k) allowed.insert(static_cast<int>(std::lround(k * 255.0 / (levels - 1))));
    for (std::uint8_t v : result.pixels) ASSERT_TRUE(allowed.count(v)) << int(v) << " with " << levels << " levels";
    // Dark stays dark, bright stays bright: not a negative.
    EXPECT_LT(result.pixels[static_cast<std::size_t>(8) * w + 4], 64) << levels;
    EXPECT_GT(result.pixels[static_cast<std::size_t>(4) * w + 40], 192) << levels;
    if (levels == 16) {
      EXPECT_EQ(result.pixels[static_cast<std::size_t>(28) * w + 40], 136);  // level 8 of 16
    }
  }
}

TEST(Denoise, StrideSkipsPaddingAndSigmaGivenIsUsed) {
  const int w = 40, h = 30;
  const std::vector<std::uint8_t> noisy = withNoise(cleanImage(w, h, [](int x, int) { return 60.0 + 3 * x; }), 12.0, 5);
  std::vector<std::uint8_t> padded(static_cast<std::size_t>(w + 7) * h, 255);
  for (int y = 0; y < h; ++y) std::copy_n(noisy.data() + y * w, w, padded.data() + y * (w + 7));
  DenoiseOptions options;
  options.sigma = 12.0f;
  options.threads = 2;
  const DenoisedImage tight = denoise(noisy.data(), w, h, 1, w, options);
  const DenoisedImage loose = denoise(padded.data(), w, h, 1, w + 7, options);
  EXPECT_EQ(tight.pixels, loose.pixels);
  EXPECT_EQ(tight.sigma, 12.0f);
  // The same on any number of threads.
  options.threads = 1;
  EXPECT_EQ(denoise(noisy.data(), w, h, 1, w, options).pixels, tight.pixels);
}

// A colour image comes back in colour, channel for channel: a red square
// on blue (in blue, green, red order) under noise.
TEST(Denoise, ColourStaysColour) {
  const int w = 48, h = 40;
  std::vector<double> clean(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool square = x >= 12 && x < 36 && y >= 10 && y < 30;
      double* p = clean.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      p[0] = square ? 40 : 200, p[1] = 90, p[2] = square ? 210 : 50;
    }
  const std::vector<std::uint8_t> noisy = withNoise(clean, 15.0, 9);
  DenoiseOptions options;
  options.threads = 2;
  const DenoisedImage result = denoise(noisy.data(), w, h, 3, static_cast<std::ptrdiff_t>(w) * 3, options);
  ASSERT_EQ(result.channels, 3);
  ASSERT_EQ(result.pixels.size(), clean.size());
  double before = 0.0, after = 0.0;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    before += (noisy[i] - clean[i]) * (noisy[i] - clean[i]);
    after += (result.pixels[i] - clean[i]) * (result.pixels[i] - clean[i]);
  }
  EXPECT_LT(after, before / 10);
  const std::uint8_t* centre = result.pixels.data() + (static_cast<std::size_t>(20) * w + 24) * 3;
  const std::uint8_t* corner = result.pixels.data() + (static_cast<std::size_t>(2) * w + 2) * 3;
  EXPECT_NEAR(centre[0], 40, 4);
  EXPECT_NEAR(centre[2], 210, 4);
  EXPECT_NEAR(corner[0], 200, 4);
  EXPECT_NEAR(corner[2], 50, 4);
}

// Colour is restored as luma and two chroma planes: a grey ramp under
// colour noise comes out greyer than when each channel is restored on its
// own, and it stays a ramp (its mean down the columns follows the truth).
TEST(Denoise, GreyRampUnderColourNoiseComesOutGrey) {
  const int w = 128, h = 96;
  std::vector<double> clean(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < clean.size(); ++i) clean[i] = 60.0 + static_cast<double>((i / 3) % w);
  const std::vector<std::uint8_t> noisy = withNoise(clean, 15.0, 21);
  RestoreImageOptions options;
  options.threads = 2;
  const auto chromaAndRampError = [&](const RestoreLayout& layout) {
    const RestoredImage result = restoreImage(noisy.data(), w, h, 3, w * 3, options, layout);
    double chroma = 0.0, ramp = 0.0;
    for (int x = 0; x < w; ++x) {
      double column = 0.0;
      for (int y = 0; y < h; ++y) {
        const std::uint8_t* p = result.pixels.data() + (static_cast<std::size_t>(y) * w + x) * 3;
        chroma += std::abs(p[0] - p[1]) + std::abs(p[2] - p[1]);
        column += (p[0] + p[1] + p[2]) / 3.0;
      }
      ramp = std::max(ramp, std::abs(column / h - (60.0 + x)));
    }
    return std::pair{chroma / (static_cast<double>(w) * h), ramp};
  };
  RestoreLayout channelByChannel;
  channelByChannel.lumaChroma = false;
  const auto [chroma, ramp] = chromaAndRampError(RestoreLayout{});
  const auto [chromaAlone, rampAlone] = chromaAndRampError(channelByChannel);
  EXPECT_LT(chroma, 3.5) << "channel by channel: " << chromaAlone;
  EXPECT_LT(chroma, 0.85 * chromaAlone) << chroma;
  EXPECT_LT(ramp, 3.5) << ramp << "; channel by channel: " << rampAlone;
}

// Nor does it gather into blotches: no 5 x 5 window of the result holds
// colour (|c0 - c1| + |c2 - c1| on average) of 6 grey levels, where the
// chroma planes' labels alone left a patch of 7 at sigma 15 (a whole label
// of chroma off grey).
TEST(Denoise, GreyRampUnderColourNoiseGetsNoChromaBlotches) {
  const int w = 128, h = 96, reach = 2;
  std::vector<double> clean(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < clean.size(); ++i) clean[i] = 60.0 + static_cast<double>((i / 3) % w);
  for (double sigma : {15.0, 25.0}) {
    DenoiseOptions options;
    options.threads = 2;
    const std::vector<std::uint8_t> noisy = withNoise(clean, sigma, 22);
    const DenoisedImage result = denoise(noisy.data(), w, h, 3, static_cast<std::ptrdiff_t>(w) * 3, options);
    ASSERT_EQ(result.pixels.size(), clean.size());
    double worst = 0.0;
    for (int y = reach; y + reach < h; ++y)
      for (int x = reach; x + reach < w; ++x) {
        double colour = 0.0;
        for (int dy = -reach; dy <= reach; ++dy)
          for (int dx = -reach; dx <= reach; ++dx) {
            const std::uint8_t* p = result.pixels.data() + (static_cast<std::size_t>(y + dy) * w + x + dx) * 3;
            colour += std::abs(p[0] - p[1]) + std::abs(p[2] - p[1]);
          }
        worst = std::max(worst, colour / ((2 * reach + 1) * (2 * reach + 1)));
      }
    EXPECT_LT(worst, 6.0) << "sigma " << sigma;
  }
}

// A plane whose solver would not fit the tile budget is solved in tiles
// that overlap: the result differs from the whole plane's only slightly,
// and nowhere by a visible step at a tile's seam.
TEST(Denoise, TilesAgreeWithTheWholePlane) {
  const int w = 200, h = 150;
  for (int channels : {1, 3}) {
    std::vector<double> clean(static_cast<std::size_t>(w) * h * channels);
    for (std::size_t i = 0; i < clean.size(); ++i) {
      const int x = static_cast<int>((i / channels) % w), y = static_cast<int>((i / channels) / w);
      clean[i] = (x - 100) * (x - 100) + (y - 70) * (y - 70) < 45 * 45 ? 170.0 + 20.0 * (i % channels)
                                                                   : 60.0 + 0.4 * x + 20.0 * (i % channels);
    }
    const std::vector<std::uint8_t> noisy = withNoise(clean, 10.0, 5 + channels);
    RestoreImageOptions options;
    options.sigma = 10.0f;
    options.threads = 2;
    RestoreLayout tiled;
    // Final pass (103 labels) in tiles of 96 x 96 pixels, 32 of them in the core.
    tiled.tileBytes = std::uint64_t{103} * kSolverBytesPerPixelLabel * 96 * 96;
    const RestoredImage whole = restoreImage(noisy.data(), w, h, channels, w * channels, options, RestoreLayout{});
    const RestoredImage pieces = restoreImage(noisy.data(), w, h, channels, w * channels, options, tiled);
    ASSERT_EQ(pieces.pixels.size(), whole.pixels.size());
    double difference = 0.0, before = 0.0, after = 0.0;
    int largest = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) {
      const int d = std::abs(whole.pixels[i] - pieces.pixels[i]);
      difference += d;
      largest = std::max(largest, d);
      before += (noisy[i] - clean[i]) * (noisy[i] - clean[i]);
      after += (pieces.pixels[i] - clean[i]) * (pieces.pixels[i] - clean[i]);
    }
    EXPECT_NE(whole.pixels, pieces.pixels) << "the budget must have cut the plane";
    EXPECT_LT(difference / clean.size(), 0.5) << channels;
    EXPECT_LE(largest, 4) << channels;
    EXPECT_LT(after, before / 4) << channels;
  }
}

// The tiles keep 1920 x 1080 colour within 1 GiB of address space, where
// the whole planes took 5 GB.
TEST(DenoiseCommand, SlowFullHdColourFitsInOneGibibyte) {
  if (kUnderAddressSanitizer) GTEST_SKIP() << "the address sanitizer needs more address space than the limit";
  WorkFolder folder;
  const int w = 1920, h = 1080;
  std::vector<double> clean(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < clean.size(); ++i)
    clean[i] = 40.0 + 0.08 * static_cast<double>((i / 3) % w) + 30.0 * (i % 3);
  const std::vector<std::uint8_t> colour = withNoise(clean, 10.0, 3);
  cv::imwrite((folder / "big.png").string(), cv::Mat(h, w, CV_8UC3, const_cast<std::uint8_t*>(colour.data())));
  const ToolRun run = folder.run("/bin/sh", "-c 'prlimit --as=1073741824 \"" + kCosts +
                                                "\" denoise big.png --out run --threads 4'");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(folder.exists("run/denoised.png"));
}

TEST(Denoise, RefusesWhatItCannotTake) {
  const std::vector<std::uint8_t> pixels(64, 100);
  const auto refused = [&](int w, int h, int channels, std::ptrdiff_t stride, const DenoiseOptions& options,
                           const char* name) {
    try {
      denoise(pixels.data(), w, h, channels, stride, options);
      ADD_FAILURE() << name << " was taken";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
    }
  };
  DenoiseOptions options;
  refused(0, 4, 1, 4, options, "width");
  refused(4, 0, 1, 4, options, "height");
  refused(4, 4, 2, 8, options, "channels");
  refused(4, 4, 3, 11, options, "stride");
  // The row of the widest image, counted without overflow.
  refused(2147483647, 1, 3, 11, options, "stride must be at least width * channels = 6442450941, not 11");
  options.levels = 1;
  refused(4, 4, 1, 4, options, "levels");
  options.levels = 257;
  refused(4, 4, 1, 4, options, "levels");
  options = DenoiseOptions();
  options.sigma = -1.0f;
  refused(4, 4, 1, 4, options, "sigma");
  EXPECT_THROW(denoise(nullptr, 4, 4, 1, 4, DenoiseOptions()), std::invalid_argument);
}

// The options' faults are validate's, word for word after the call's name;
// the defaults and zeros (which mean "from the image") pass.
TEST(Denoise, RefusesTheOptionsValidateNames) {
  const std::vector<std::uint8_t> pixels(64, 100);
  struct Case {
    void (*spoil)(DenoiseOptions&);
    const char* fault;
  };
  const Case cases[] = {
      {[](DenoiseOptions&) {}, ""},
      {[](DenoiseOptions& o) { o.levels = 2; }, ""},
      {[](DenoiseOptions& o) { o.levels = 1; }, "levels must be 2 to 256, not 1"},
      {[](DenoiseOptions& o) { o.levels = 257; }, "levels must be 2 to 256, not 257"},
      {[](DenoiseOptions& o) { o.weight = -0.5f; },
       "weight must be a finite number of at least 0 (0: from the image), not -0.500000"},
      {[](DenoiseOptions& o) { o.truncate = std::nanf(""); },
       "truncate must be a finite number of at least 0 (0: from the image), not nan"},
      // Infinite factors made every cost infinite and the image black.
      {[](DenoiseOptions& o) { o.sigma = INFINITY; }, "sigma must be a finite number of at least 0 (0: from the image), not inf"},
      {[](DenoiseOptions& o) { o.sigma = std::nanf(""); }, "sigma must be a finite number of at least 0 (0: from the image), not nan"},
      {[](DenoiseOptions& o) { o.weight = INFINITY; }, "weight must be a finite number of at least 0 (0: from the image), not inf"},
      {[](DenoiseOptions& o) { o.truncate = -INFINITY; },
       "truncate must be a finite number of at least 0 (0: from the image), not -inf"},
      {[](DenoiseOptions& o) { o.iterations = -1; }, "iterations must be 0 (the default) to 1000, not -1"},
      // The command line's bound: a call that cannot run for ever.
      {[](DenoiseOptions& o) { o.iterations = 1000; }, ""},
      {[](DenoiseOptions& o) { o.iterations = 1001; }, "iterations must be 0 (the default) to 1000, not 1001"},
      {[](DenoiseOptions& o) { o.iterations = 1000000; }, "iterations must be 0 (the default) to 1000, not 1000000"},
      {[](DenoiseOptions& o) { o.threads = 257; }, "threads must be 0 (one per core) to 256, not 257"},
      {[](DenoiseOptions& o) { o.threads = -1; }, "threads must be 0 (one per core) to 256, not -1"},
  };
  DenoiseOptions mostThreads;
  mostThreads.threads = 256;
  EXPECT_EQ(validate(mostThreads), "");
  for (const Case& c : cases) {
    DenoiseOptions options;
    options.iterations = 2;
    c.spoil(options);
    EXPECT_EQ(validate(options), c.fault);
    if (*c.fault == '\0') {
      EXPECT_NO_THROW(denoise(pixels.data(), 8, 8, 1, 8, options));
      continue;
    }
    try {
      denoise(pixels.data(), 8, 8, 1, 8, options);
      ADD_FAILURE() << c.fault << ": taken";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), std::string("quillmar::denoise: ") + c.fault);
    }
  }
}

// The stop check is asked between passes of sweeps: a stop at its n-th
// question ends the call with no pixels, however late in the call; a check
// that never stops leaves the pixels of the plain call.
TEST(Denoise, StopsWhenAskedAndOtherwiseGivesThePlainPixels) {
  const int w = 24, h = 16;
  const std::vector<std::uint8_t> pixels =
      withNoise(cleanImage(w, h, [](int x, int) { return x < 12 ? 70.0 : 180.0; }), 12.0, 3);
  DenoiseOptions options;
  options.iterations = 6;
  const DenoisedImage plain = denoise(pixels.data(), w, h, 1, w, options);
  int asked = 0;
  const DenoisedImage watched =
      denoise(pixels.data(), w, h, 1, w, options, [&] { return ++asked, false; });
  EXPECT_EQ(watched.pixels, plain.pixels);
  EXPECT_GT(asked, 2);  // both passes ask
  for (const int stopAt : {1, asked / 2, asked}) {
    int questions = 0;
    const DenoisedImage stopped =
        denoise(pixels.data(), w, h, 1, w, options, [&] { return ++questions >= stopAt; });
    EXPECT_TRUE(stopped.pixels.empty()) << "stopped at question " << stopAt;
    EXPECT_EQ(questions, stopAt);
  }
}

// ---------------------------------------------------------------------------
// The denoise command: a thin caller of the library.

TEST(DenoiseCommand, WritesWhatTheLibraryGivesForGreyAndColour) {
  WorkFolder folder;
  const int w = 40, h = 32;
  const std::vector<std::uint8_t> grey =
      withNoise(cleanImage(w, h, [](int x, int y) { return (x + y) % 20 < 10 ? 80.0 : 160.0; }), 10.0, 4);
  cv::imwrite((folder / "grey.png").string(), cv::Mat(h, w, CV_8UC1, const_cast<std::uint8_t*>(grey.data())));
  std::vector<double> clean(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < clean.size(); ++i) clean[i] = 60.0 + 40.0 * (i % 3) + ((i / 3) % w < 20 ? 0 : 50);
  const std::vector<std::uint8_t> colour = withNoise(clean, 10.0, 8);
  cv::imwrite((folder / "colour.png").string(), cv::Mat(h, w, CV_8UC3, const_cast<std::uint8_t*>(colour.data())));

  ToolRun run = runCosts(folder, "denoise grey.png --out run --threads 2");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("Wrote run/denoised.png (40 x 32 pixels, grey, 256 levels; noise sigma ", 0), 0u) << run.out;
  cv::Mat written = cv::imread((folder / "run/denoised.png").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(written.type(), CV_8UC1);
  EXPECT_EQ(std::vector<std::uint8_t>(written.data, written.data + w * h), denoiseGrey(grey, w, h).pixels);

  run = runCosts(folder, "denoise colour.png --out run --levels 32 --sigma 10");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Wrote run/denoised.png (40 x 32 pixels, colour, 32 levels; noise sigma 10.00, given)\n");
  written = cv::imread((folder / "run/denoised.png").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(written.type(), CV_8UC3);
  DenoiseOptions options;
  options.levels = 32;
  options.sigma = 10.0f;
  EXPECT_EQ(std::vector<std::uint8_t>(written.data, written.data + w * h * 3),
            denoise(colour.data(), w, h, 3, w * 3, options).pixels);
}

class DenoiseArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(DenoiseArguments, FailWithAMessageAndWriteNothing) {
  WorkFolder folder;
  folder.write("text.png", "not an image");
  cv::imwrite((folder / "a.png").string(), cv::Mat(8, 8, CV_8UC1, cv::Scalar(9)));
  expectRefused(folder, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, DenoiseArguments,
    ::testing::Values(ArgumentCase{"no_out", "denoise a.png", "--out is required"},
                      ArgumentCase{"one_level", "denoise a.png --levels 1 --out out", "not in range 2 to 256"},
                      ArgumentCase{"negative_sigma", "denoise a.png --sigma -3 --out out", "--sigma"},
                      ArgumentCase{"not_an_image", "denoise text.png --out out", "cannot read the image"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmar::testing

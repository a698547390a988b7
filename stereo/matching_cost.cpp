#include "stereo/matching_cost.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <string>
#include <utility>
#include <cstdlib>
#include <vector>

#include "parallel/worker_pool.h"
#include "stereo/census_row.h"
#include "stereo/occlusion_prior.h"
#include "solver/belief_solver.h"

namespace quillmar {
namespace {

// Birchfield and Tomasi compare a pixel with the range that the other row
// takes over half a pixel on either side (linear interpolation), in both
// directions, and keep the smaller distance. Values here are doubled grey
// levels so that the half-way samples stay integers.
struct HalfPixelRange {
  std::vector<int> low;   // doubled
  std::vector<int> high;  // doubled
};

HalfPixelRange halfPixelRange(const GreyImage& image, int y) {
  const int w = image.width;
  HalfPixelRange range;
  range.low.resize(w);
  range.high.resize(w);
  for (int x = 0; x < w; ++x) {
    const int centre = 2 * image.at(x, y);
    const int before = image.at(x, y) + image.at(std::max(x - 1, 0), y);
    const int after = image.at(x, y) + image.at(std::min(x + 1, w - 1), y);
    range.low[x] = std::min({centre, before, after});
    range.high[x] = std::max({centre, before, after});
  }
  return range;
}

int distanceToRange(int doubledValue, int low, int high) {
  return std::max({0, doubledValue - high, low - doubledValue});
}

}  // namespace

void stereoDissimilarityRow(const GreyImage& left, const GreyImage& right, int y, int labelCount,
                            int minDisparity, bool birchfieldTomasi, unsigned short* codes) {
  const int w = left.width;
  const int L = labelCount;
  if (!birchfieldTomasi) {
    for (int x = 0; x < w; ++x) {
      const int here = left.at(x, y);
      unsigned short* pixel = codes + static_cast<std::size_t>(x) * L;
      for (int l = 0; l < L; ++l) {
        const int match = std::max(x - minDisparity - l, 0);
        pixel[l] = static_cast<unsigned short>(2 * std::abs(here - right.at(match, y)));
      }
    }
    return;
  }

  const HalfPixelRange leftRange = halfPixelRange(left, y);
  const HalfPixelRange rightRange = halfPixelRange(right, y);
  for (int x = 0; x < w; ++x) {
    const int here = 2 * left.at(x, y);
    unsigned short* pixel = codes + static_cast<std::size_t>(x) * L;
    for (int l = 0; l < L; ++l) {
      const int match = std::max(x - minDisparity - l, 0);
      const int there = 2 * right.at(match, y);
      const int leftToRight = distanceToRange(here, rightRange.low[match], rightRange.high[match]);
      const int rightToLeft = distanceToRange(there, leftRange.low[x], leftRange.high[x]);
      pixel[l] = static_cast<unsigned short>(std::min(leftToRight, rightToLeft));
    }
  }
}

namespace {

// The signatures of rows begin..end - 1. The window's rows are padded with
// their edge pixels, so that each offset of the window is one comparison of
// two plain rows; eight bits at a time gather in bytes, which vectorise.
// Plain arguments only: byte stores may alias anything reached through a
// pointer, which would reload it in every pass and stop the vectorising.
void censusRows(const std::uint8_t* pixels, int w, int h, int r, int begin, int end, std::uint64_t* signatures) {
  const int side = 2 * r + 1, padded = w + 2 * r, bitCount = side * side - 1;
  std::vector<std::uint8_t> rowsBuffer(static_cast<std::size_t>(side) * padded), groupBuffer(w);
  std::uint8_t* const rows = rowsBuffer.data();
  std::uint8_t* const group = groupBuffer.data();
  for (int y = begin; y < end; ++y) {
    for (int dy = -r; dy <= r; ++dy) {
      const std::uint8_t* source = pixels + static_cast<std::size_t>(std::clamp(y + dy, 0, h - 1)) * w;
      std::uint8_t* row = rows + static_cast<std::size_t>(dy + r) * padded;
      for (int i = 0; i < r; ++i) row[i] = source[0], row[padded - 1 - i] = source[w - 1];
      std::copy(source, source + w, row + r);
    }
    const std::uint8_t* centre = pixels + static_cast<std::size_t>(y) * w;
    std::uint64_t* out = signatures + static_cast<std::size_t>(y) * w;
    std::fill(out, out + w, std::uint64_t{0});
    std::fill(group, group + w, std::uint8_t{0});
    int bit = 0;
    for (int dy = -r; dy <= r; ++dy) {
      for (int dx = -r; dx <= r; ++dx) {
        if (dx == 0 && dy == 0) continue;
        const std::uint8_t* neighbour = rows + static_cast<std::size_t>(dy + r) * padded + r + dx;
        const auto set = static_cast<std::uint8_t>(1u << (bit % 8));
        for (int x = 0; x < w; ++x) group[x] |= neighbour[x] < centre[x] ? set : std::uint8_t{0};
        ++bit;
        if (bit % 8 == 0 || bit == bitCount) {
          const int at = (bit - 1) / 8 * 8;
          for (int x = 0; x < w; ++x) out[x] |= static_cast<std::uint64_t>(group[x]) << at;
          std::fill(group, group + w, std::uint8_t{0});
        }
      }
    }
  }
}

}  // namespace

std::vector<std::uint64_t> censusSignatures(const GreyImage& image, int window) {
  std::vector<std::uint64_t> signatures;
  censusSignatures(image, window, signatures);
  return signatures;
}

void censusSignatures(const GreyImage& image, int window, std::vector<std::uint64_t>& signatures) {
  const int r = window / 2;
  const int w = image.width, h = image.height;
  signatures.resize(static_cast<std::size_t>(w) * h);  // every row is cleared and written by censusRows
  if (w == 0 || h == 0) return;
  const int bitCount = window * window - 1;
  parallelFor(h, taskGrain(h, static_cast<std::int64_t>(w) * bitCount, 1 << 16),
              [&](std::int64_t begin, std::int64_t end) {
                censusRows(image.pixels.data(), w, h, r, static_cast<int>(begin), static_cast<int>(end),
                           signatures.data());
              });
}

namespace {

int censusBits(int window) { return window * window - 1; }

// Both views in colour only when both are colour images.
int matchedChannels(const StereoMatcher& matcher) {
  return matcher.left.colour.channels == 3 && matcher.right.colour.channels == 3 ? 3 : 1;
}

std::vector<float> plainCostOfCode(const StereoCostOptions& options) {
  std::vector<float> costOfCode(kDoubledLevels);
  for (int code = 0; code < kDoubledLevels; ++code) {
    costOfCode[code] = options.weight * std::min(static_cast<float>(code) * 0.5f, options.truncate);
  }
  return costOfCode;
}

std::vector<float> blendedCostOfCode(const StereoCostOptions& options, int channels) {
  const int bits = censusBits(options.censusWindow);
  const int sums = 255 * channels + 1;
  const float bitsTruncate = static_cast<float>(std::clamp(options.censusTruncate, 1, bits));
  const float differenceShare = 1.0f - options.censusShare;
  const float bitShare = options.censusShare * (options.truncate / bitsTruncate);
  std::vector<float> costOfCode(static_cast<std::size_t>(sums) * (bits + 1));
  for (int sum = 0; sum < sums; ++sum) {
    const float difference = std::min(static_cast<float>(sum) / static_cast<float>(channels), options.truncate);
    for (int differing = 0; differing <= bits; ++differing) {
      const float census = std::min(static_cast<float>(differing), bitsTruncate);
      costOfCode[static_cast<std::size_t>(sum) * (bits + 1) + differing] =
          options.weight * (differenceShare * difference + bitShare * census);
    }
  }
  return costOfCode;
}

void preparePlain(StereoMatcher& matcher) {
  matcher.leftCensus.clear();  // no signatures: a kept matcher may hold a blended cost's
  matcher.rightCensus.clear();
  matcher.costOfCode = plainCostOfCode(matcher.options);
}

void plainCodesRow(const StereoMatcher& matcher, int y, unsigned short* codes) {
  const StereoCostOptions& options = matcher.options;
  stereoDissimilarityRow(matcher.left.grey, matcher.right.grey, y, options.labelCount, options.minDisparity,
                         options.birchfieldTomasi, codes);
}

void prepareBlended(StereoMatcher& matcher) {
  const StereoCostOptions& options = matcher.options;
  censusSignatures(matcher.left.grey, options.censusWindow, matcher.leftCensus);
  censusSignatures(matcher.right.grey, options.censusWindow, matcher.rightCensus);
  matcher.costOfCode = blendedCostOfCode(options, matchedChannels(matcher));
  if (options.occlusionPrior) {
    matcher.background = occlusionBackground(matcher);
    matcher.priorCode = static_cast<int>(matcher.costOfCode.size());
    for (int k = 0; k < options.labelCount; ++k) {
      matcher.costOfCode.push_back(largestStereoCost(options) * kPriorShare *
                                   static_cast<float>(std::min(k, kPriorKnee)) / static_cast<float>(kPriorKnee));
    }
  }
}

void blendedCodes(const StereoMatcher& matcher, int y, unsigned short* codes) {
  blendedCodesRow(matcher, y, censusBits(matcher.options.censusWindow), matchedChannels(matcher) == 3, codes);
}

// Smoothness of stereo. For the plain difference a disparity step costs half
// of the largest data cost, any jump at most one and a half. The blended
// cost's good matches are cheaper against its truncation, and the boundary
// table already lets depth jump at colour edges, so it takes a steeper step
// (three quarters) and a higher ceiling (four). Chosen on the synthetic
// scenes and the Middlebury pairs Tsukuba, Venus and Teddy, where the
// results change little around these values.
//
// The disparity command's check and fill remove most of what weak smoothing
// gets wrong, so there the blended cost is solved with a gentler step (0.25
// instead of 0.75), which follows slanted surfaces better, and more sweeps
// (20 with the float solver; the compact one has a schedule of its own,
// DisparityOptions). A jump there costs at most 2.5 times the largest cost (4 smoothed
// away bars of 2 to 4 pixels, 2 cost Teddy half a percent). The plain
// difference keeps stereo's settings.
// One cost to an entry of two lines, laid out as a table.
// clang-format off
constexpr StereoCostEntry kStereoCosts[] = {
//   kind                                name        truncate             disparity's T               stereo             disparity
    {StereoCostKind::adCensus,           "adcensus", kAdCensusTruncate,   kDisparityAdCensusTruncate, {0.75f, 4.0f, 10}, {0.25f, 2.5f, 20},
     prepareBlended, blendedCodes},
    {StereoCostKind::absoluteDifference, "ad",       kDifferenceTruncate, kDifferenceTruncate,        {0.5f, 1.5f, 10},  {0.5f, 1.5f, 10},
     preparePlain, plainCodesRow},
};
// clang-format on

}  // namespace

std::span<const StereoCostEntry> stereoCosts() { return kStereoCosts; }

std::string validate(const StereoCostOptions& options) {
  if (options.labelCount < 1 || options.labelCount > kMaxLabels)
    return "labels must be 1 to " + std::to_string(kMaxLabels) + ", not " + std::to_string(options.labelCount);
  if (options.minDisparity < 0 || options.minDisparity > kLargestDisparity)
    return "minDisparity must be 0 to " + std::to_string(kLargestDisparity) + ", not " +
           std::to_string(options.minDisparity);
  if (options.minDisparity + options.labelCount - 1 > kLargestDisparity)
    return "minDisparity + labels - 1 must be at most " + std::to_string(kLargestDisparity);
  if (std::none_of(std::begin(kStereoCosts), std::end(kStereoCosts),
                   [&](const StereoCostEntry& entry) { return entry.kind == options.kind; }))
    return "cost must be one of the stereo costs, not " + std::to_string(static_cast<int>(options.kind));
  for (const auto& [value, name] : {std::pair{options.truncate, "truncate"}, std::pair{options.weight, "weight"}}) {
    if (!(std::isfinite(value) && value > 0.0f))
      return std::string(name) + " must be a finite number above 0, not " + std::to_string(value);
  }
  if (std::none_of(std::begin(kCensusWindows), std::end(kCensusWindows),
                   [&](int window) { return window == options.censusWindow; }))
    return "censusWindow must be 3, 5 or 7, not " + std::to_string(options.censusWindow);
  if (options.birchfieldTomasi && options.kind != StereoCostKind::absoluteDifference)
    return "birchfieldTomasi needs the cost " + std::string(stereoCost(StereoCostKind::absoluteDifference).name);
  return std::string();
}

const StereoCostEntry& stereoCost(StereoCostKind kind) {
  for (const StereoCostEntry& entry : kStereoCosts) {
    if (entry.kind == kind) return entry;
  }
  return kStereoCosts[0];
}

static_assert(std::size(kStereoCosts) == kStereoCostKinds, "one entry per kind");

StereoMatcher makeStereoMatcher(const StereoView& left, const StereoView& right, const StereoCostOptions& options) {
  StereoMatcher matcher;
  remakeStereoMatcher(matcher, left, right, options);
  return matcher;
}

void remakeStereoMatcher(StereoMatcher& matcher, const StereoView& left, const StereoView& right,
                         const StereoCostOptions& options) {
  matcher.options = options;
  matcher.left = left;  // copies into the buffers there are
  matcher.right = right;
  // As in a new matcher; each cost's prepare sets or clears the
  // signatures, whose buffers a kept matcher reuses.
  matcher.costOfCode.clear();
  matcher.background.clear();
  matcher.priorCode = 0;
  stereoCost(options.kind).prepare(matcher);
}

void stereoCodesRow(const StereoMatcher& matcher, int y, unsigned short* codes) {
  stereoCost(matcher.options.kind).codesRow(matcher, y, codes);
}

StereoMatcher mirroredMatcher(const StereoMatcher& matcher) { return mirroredMatcher(StereoMatcher(matcher)); }

StereoMatcher mirroredMatcher(StereoMatcher&& matcher) {
  const int w = matcher.left.grey.width, h = matcher.left.grey.height;
  StereoMatcher mirror;
  mirror.options = matcher.options;
  mirror.left = std::move(matcher.right);
  mirror.right = std::move(matcher.left);
  // The plain difference has no signatures.
  mirror.leftCensus = std::move(matcher.rightCensus);
  mirror.rightCensus = std::move(matcher.leftCensus);
  mirror.costOfCode = std::move(matcher.costOfCode);
  // Every image's rows reversed where they lie, all of them in one loop
  // over the rows: no new memory to fault in, and one wake of the pool
  // where six loops of a small image each ran on one thread.
  const bool census = !mirror.leftCensus.empty() && !mirror.rightCensus.empty();
  std::int64_t rowBytes = 0;
  for (const StereoView* view : {&mirror.left, &mirror.right})
    rowBytes += static_cast<std::int64_t>(view->colour.width) * view->colour.channels + view->grey.width;
  if (census) rowBytes += 2 * static_cast<std::int64_t>(w) * sizeof(std::uint64_t);
  parallelFor(h, taskGrain(h, rowBytes, 1 << 16), [&](std::int64_t begin, std::int64_t end) {
    for (auto y = static_cast<std::size_t>(begin); y < static_cast<std::size_t>(end); ++y) {
      for (StereoView* view : {&mirror.left, &mirror.right}) {
        ColourImage& colour = view->colour;
        if (!colour.pixels.empty())
          reverseRow(colour.pixels.data() + y * colour.width * colour.channels, colour.width, colour.channels);
        GreyImage& grey = view->grey;
        if (!grey.pixels.empty()) reverseRow(grey.pixels.data() + y * grey.width, grey.width, 1);
      }
      if (census) {
        reverseRow(mirror.leftCensus.data() + y * w, w, 1);
        reverseRow(mirror.rightCensus.data() + y * w, w, 1);
      }
    }
  });
  return mirror;
}

std::vector<float> stereoCostVolume(const StereoMatcher& matcher) {
  const int w = matcher.left.grey.width, h = matcher.left.grey.height, L = matcher.options.labelCount;
  const std::size_t rowCells = static_cast<std::size_t>(w) * L;
  std::vector<float> volume(rowCells * h);
  parallelFor(h, taskGrain(h, static_cast<std::int64_t>(rowCells) * 8, 1 << 18),
              [&](std::int64_t begin, std::int64_t end) {
                std::vector<unsigned short> codes(rowCells);
                for (auto y = static_cast<std::size_t>(begin); y < static_cast<std::size_t>(end); ++y) {
                  stereoCodesRow(matcher, static_cast<int>(y), codes.data());
                  float* row = volume.data() + rowCells * y;
                  for (std::size_t i = 0; i < rowCells; ++i) row[i] = matcher.costOfCode[codes[i]];
                }
              });
  return volume;
}

float largestStereoCost(const StereoCostOptions& options) { return options.weight * options.truncate; }

}  // namespace quillmar

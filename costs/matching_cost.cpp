/*
 * Computes data costs by table lookup instead of arithmetic per pixel and label. For stereo, a row
 * first becomes integer codes, doubled dissimilarities, and a table made from the options then
 * turns each code into a weighted, truncated cost. For restoration, the caller builds one table
 * over grey values and labels, then passes it with the same label count for each row. Rows share
 * no state, so they can be computed in any order.
 */
#include "costs/matching_cost.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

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

// With greys 10, 20, 40 in a row, the middle pixel has centre 40, before 30 and after 60, so its
// doubled range is 30 to 60. At the row's ends the missing neighbour is the pixel itself, which
// adds nothing to the range.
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

// Zero inside the range, otherwise the gap to the nearer end: for 30 to 60, the value 45 gives 0
// and 70 gives 10, which is 5 grey levels.
int distanceToRange(int doubledValue, int low, int high) {
  return std::max({0, doubledValue - high, low - doubledValue});
}

}  // namespace

void stereoDissimilarityRow(const GreyImage& left, const GreyImage& right, int y, int labelCount,
                            bool birchfieldTomasi, unsigned short* codes) {
  const int w = left.width;
  const int L = labelCount;
  if (!birchfieldTomasi) {
    for (int x = 0; x < w; ++x) {
      const int here = left.at(x, y);
      unsigned short* pixel = codes + static_cast<std::size_t>(x) * L;
      for (int l = 0; l < L; ++l) {
        // At x = 2, labels 2 and above all compare with column 0 and so get equal codes.
        const int match = std::max(x - l, 0);
        // Doubled to share the code scale of the other branch; a difference of 255 gives 510, the
        // last index of the cost table.
        pixel[l] = static_cast<unsigned short>(2 * std::abs(here - right.at(match, y)));
      }
    }
    return;
  }

  // Both ranges are computed once per row, so the label loop only looks them up.
  const HalfPixelRange leftRange = halfPixelRange(left, y);
  const HalfPixelRange rightRange = halfPixelRange(right, y);
  for (int x = 0; x < w; ++x) {
    const int here = 2 * left.at(x, y);
    unsigned short* pixel = codes + static_cast<std::size_t>(x) * L;
    for (int l = 0; l < L; ++l) {
      const int match = std::max(x - l, 0);
      const int there = 2 * right.at(match, y);
      const int leftToRight = distanceToRange(here, rightRange.low[match], rightRange.high[match]);
      const int rightToLeft = distanceToRange(there, leftRange.low[x], leftRange.high[x]);
      pixel[l] = static_cast<unsigned short>(std::min(leftToRight, rightToLeft));
    }
  }
}

std::vector<float> stereoCostOfCode(const StereoCostOptions& options) {
  std::vector<float> costOfCode(kDoubledLevels);
  for (int code = 0; code < kDoubledLevels; ++code) {
    // With T = 20, code 7 costs 3.5 * S, while code 45 (22.5 levels) is cut to 20 * S.
    costOfCode[code] = options.weight * std::min(static_cast<float>(code) * 0.5f, options.truncate);
  }
  return costOfCode;
}

void stereoCostRow(const GreyImage& left, const GreyImage& right, int y, const StereoCostOptions& options,
                   float* costs) {
  const std::size_t count = static_cast<std::size_t>(left.width) * options.labelCount;
  std::vector<unsigned short> codes(count);
  stereoDissimilarityRow(left, right, y, options.labelCount, options.birchfieldTomasi, codes.data());
  const std::vector<float> costOfCode = stereoCostOfCode(options);
  for (std::size_t i = 0; i < count; ++i) costs[i] = costOfCode[codes[i]];
}

// With 16 labels the step is 17 grey levels, so label 15 gives 255. A single label would divide by
// zero.
float restoreLevel(int label, int labelCount) {
  return static_cast<float>(label) * 255.0f / static_cast<float>(labelCount - 1);
}

std::vector<float> restoreCostsByGrey(const RestoreCostOptions& options) {
  const int L = options.labelCount;
  std::vector<float> costsByGrey(static_cast<std::size_t>(256) * L);
  for (int grey = 0; grey < 256; ++grey) {
    for (int l = 0; l < L; ++l) {
      const float difference = static_cast<float>(grey) - restoreLevel(l, L);
      // With 16 labels, grey 100 and label 5 (level 85) differ by 15 and cost 225 * S.
      costsByGrey[static_cast<std::size_t>(grey) * L + l] =
          options.weight * std::min(difference * difference, options.truncate);
    }
  }
  return costsByGrey;
}

void restoreCostRow(const GreyImage& image, int y, const std::vector<float>& costsByGrey, int labelCount,
                    float* costs) {
  for (int x = 0; x < image.width; ++x) {
    const float* source = costsByGrey.data() + static_cast<std::size_t>(image.at(x, y)) * labelCount;
    std::copy(source, source + labelCount, costs + static_cast<std::size_t>(x) * labelCount);
  }
}

}  // namespace quillmar

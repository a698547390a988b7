#pragma once
// The body of blendedCodesRow, included by one source file per instruction
// set. Internal linkage, so that no build of it can stand in for another.
#include <algorithm>
#include <bit>
#include <cstdlib>

#include "pipeline/matching_cost.h"

namespace quillmar {
namespace {

void blendedCodesRowBody(const StereoMatcher& matcher, int y, int bitCount, bool colour, unsigned short* codes) {
  const StereoCostOptions& options = matcher.options;
  const int L = options.labelCount;
  const int w = matcher.left.grey.width;
  const std::uint64_t* leftCensus = matcher.leftCensus.data() + static_cast<std::size_t>(y) * w;
  const std::uint64_t* rightCensus = matcher.rightCensus.data() + static_cast<std::size_t>(y) * w;
  for (int x = 0; x < w; ++x) {
    unsigned short* pixel = codes + static_cast<std::size_t>(x) * L;
    const std::uint8_t* here = colour ? matcher.left.colour.at(x, y) : nullptr;
    const int hereGrey = matcher.left.grey.at(x, y);
    if (!matcher.background.empty()) {
      const int background = matcher.background[static_cast<std::size_t>(y) * w + x];
      if (background >= 0) {
        for (int l = 0; l < L; ++l)
          pixel[l] = static_cast<unsigned short>(matcher.priorCode + std::abs(l - background));
        continue;
      }
    }
    for (int l = 0; l < L; ++l) {
      const int match = std::max(x - options.minDisparity - l, 0);
      int sum = 0;
      if (colour) {
        const std::uint8_t* there = matcher.right.colour.at(match, y);
        sum = std::abs(here[0] - there[0]) + std::abs(here[1] - there[1]) + std::abs(here[2] - there[2]);
      } else {
        sum = std::abs(hereGrey - matcher.right.grey.at(match, y));
      }
      const int differing = std::popcount(leftCensus[x] ^ rightCensus[match]);
      pixel[l] = static_cast<unsigned short>(sum * (bitCount + 1) + differing);
    }
  }
}

}  // namespace
}  // namespace quillmar

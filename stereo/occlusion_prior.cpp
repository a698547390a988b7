/*
 * Finds the left pixels whose cheapest label the right view does not confirm, and gives each the
 * label of the background beside it. Costs pass row by row through a small ring into window sums,
 * whose minima are labels counted from 0. These become disparities for the consistency check and
 * the fill, then labels again for the result.
 */
#include "stereo/occlusion_prior.h"

#include <algorithm>
#include <cstddef>

#include "imaging/images.h"
#include "stereo/matching_cost.h"
#include "stereo/occlusion_fill.h"

namespace quillmar {

std::vector<int> windowWinners(const CostRowSource& costRow, int width, int height, int labels, int radius) {
  const std::size_t rowCells = static_cast<std::size_t>(width) * labels;
  const int span = 2 * radius + 1;
  std::vector<float> ring(rowCells * span);  // image row yy at (yy % span) * rowCells
  std::vector<int> winners(static_cast<std::size_t>(width) * height);
  std::vector<float> columns(rowCells);
  std::vector<float> sums(labels);
  int loaded = 0;  // rows below this one have been read
  for (int y = 0; y < height; ++y) {
    const int first = std::max(0, y - radius), last = std::min(height - 1, y + radius);
    // Each new row overwrites the one that has just left the window: with radius 2, y = 5 reads
    // row 7 into slot 2, over row 2, while the window starts at row 3.
    for (; loaded <= last; ++loaded) costRow(loaded, ring.data() + rowCells * (loaded % span));
    // Each label's costs summed down the window's rows, then across its columns.
    std::fill(columns.begin(), columns.end(), 0.0f);
    for (int yy = first; yy <= last; ++yy) {
      const float* row = ring.data() + rowCells * (yy % span);
      for (std::size_t i = 0; i < rowCells; ++i) columns[i] += row[i];
    }
    for (int x = 0; x < width; ++x) {
      std::fill(sums.begin(), sums.end(), 0.0f);
      for (int xx = std::max(0, x - radius); xx <= std::min(width - 1, x + radius); ++xx) {
        const float* column = columns.data() + static_cast<std::size_t>(xx) * labels;
        for (int l = 0; l < labels; ++l) sums[l] += column[l];
      }
      // Equal sums go to the lowest label, as min_element returns the first smallest.
      winners[static_cast<std::size_t>(y) * width + x] =
          static_cast<int>(std::min_element(sums.begin(), sums.end()) - sums.begin());
    }
  }
  return winners;
}

namespace {

std::vector<int> matcherWinners(const StereoMatcher& matcher) {
  const int w = matcher.left.grey.width, h = matcher.left.grey.height, L = matcher.options.labelCount;
  std::vector<unsigned short> codes(static_cast<std::size_t>(w) * L);
  const CostRowSource costRow = [&](int y, float* row) {
    stereoCodesRow(matcher, y, codes.data());
    for (std::size_t i = 0; i < codes.size(); ++i) row[i] = matcher.costOfCode[codes[i]];
  };
  return windowWinners(costRow, w, h, L, kPriorWindowRadius);
}

}  // namespace

std::vector<int> occlusionBackground(const StereoMatcher& matching) {
  const int w = matching.left.grey.width, h = matching.left.grey.height;
  const int L = matching.options.labelCount, M = matching.options.minDisparity;
  const std::vector<int> leftWinners = matcherWinners(matching);
  // The right view's winners come from the same search on the mirrored matcher, so their rows are
  // turned back before columns can be compared.
  const std::vector<int> rightWinners = mirroredRows(matcherWinners(mirroredMatcher(matching)), w, h);
  DisparityPair pair{w, h, std::vector<int>(leftWinners.size()), std::vector<int>(leftWinners.size()), {}};
  for (std::size_t i = 0; i < leftWinners.size(); ++i) {
    pair.left[i] = M + leftWinners[i];
    pair.right[i] = M + rightWinners[i];
  }
  const std::vector<std::uint8_t> consistent = consistentPixels(pair, kPriorTolerance);
  const FilledDisparity filled = fillInconsistent(pair.left, consistent, w, h, 3, M, M + L - 1);
  // The fill stays within M..M + L - 1, so taking M off gives a label of 0 or more and -1 is free
  // to mark confirmed pixels. With M = 10, a filled 16 becomes label 6.
  std::vector<int> background(pair.left.size(), -1);
  for (std::size_t i = 0; i < background.size(); ++i) {
    if (!consistent[i]) background[i] = filled.disparity[i] - M;
  }
  return background;
}

}  // namespace quillmar

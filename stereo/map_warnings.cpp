#include "stereo/map_warnings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "parallel/worker_pool.h"

namespace quillmar {
namespace {

std::string percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %%", 100.0 * share);
  return text;
}

// Two whole-number sums over index ranges in parallel, each range's pair
// from rangeSums(begin, end): the same totals in any order.
template <typename RangeSums>
std::array<std::uint64_t, 2> sumOverRanges(std::int64_t count, std::int64_t grain, RangeSums rangeSums) {
  const std::int64_t tasks = count > 0 ? (count + grain - 1) / grain : 0;
  std::vector<std::array<std::uint64_t, 2>> partial(static_cast<std::size_t>(tasks));
  parallelFor(count, grain, [&](std::int64_t begin, std::int64_t end) {
    partial[static_cast<std::size_t>(begin / grain)] = rangeSums(begin, end);
  });
  std::array<std::uint64_t, 2> total{0, 0};
  for (const std::array<std::uint64_t, 2>& sums : partial) {
    total[0] += sums[0];
    total[1] += sums[1];
  }
  return total;
}

// The sums are whole numbers far below 2^53, which a double holds exactly
// in any order: integer sums over rows in parallel give its very bits.
double greySpread(const GreyImage& image) {
  if (image.pixels.empty()) return 0.0;
  const auto count = static_cast<std::int64_t>(image.pixels.size());
  const auto [sum, squares] =
      sumOverRanges(count, taskGrain(count, 1, 1 << 18), [&](std::int64_t begin, std::int64_t end) {
        std::uint64_t sum = 0, squares = 0;
        for (std::int64_t i = begin; i < end; ++i) {
          const std::uint32_t value = image.pixels[static_cast<std::size_t>(i)];
          sum += value;
          squares += value * value;
        }
        return std::array<std::uint64_t, 2>{sum, squares};
      });
  const double pixels = static_cast<double>(image.pixels.size());
  const double mean = static_cast<double>(sum) / pixels;
  return std::sqrt(std::max(0.0, static_cast<double>(squares) / pixels - mean * mean));
}

// Sum of absolute grey differences over a 5 x 5 window between left pixel
// (x, y) and right pixel (x - d, y); -1 where the window leaves either image.
long windowDifference(const GreyImage& left, const GreyImage& right, int x, int y, int d) {
  constexpr int kHalf = 2;
  // Both windows inside their images: with a negative disparity the right
  // one lies right of the left one, so either may leave at either side.
  if (y < kHalf || y + kHalf >= left.height || x - kHalf < 0 || x + kHalf >= left.width || x - d - kHalf < 0 ||
      x - d + kHalf >= left.width)
    return -1;
  long sum = 0;
  for (int dy = -kHalf; dy <= kHalf; ++dy)
    for (int dx = -kHalf; dx <= kHalf; ++dx) sum += std::abs(left.at(x + dx, y + dy) - right.at(x + dx - d, y + dy));
  return sum;
}

// Whether a disparity beyond the range, up to as far again, matches the
// pixel better than the largest one: what tells a range that ends inside
// the scene from a scene whose nearest surface lies at its end. Every
// disparity whose window stays inside the right image counts (the window
// leaves it for good as the disparity grows), so blocks of 16 are summed
// side by side in byte vectors: whole sums, the same in any order.
bool betterBeyond(const GreyImage& left, const GreyImage& right, int x, int y, int largest, int labels) {
  constexpr int kHalf = 2;
  const long atTop = windowDifference(left, right, x, y, largest);
  if (atTop < 0) return false;
  const int last = std::min(largest + labels, x - kHalf);  // the window reaches column 0 there
  int d = largest + 1;
#if defined(__SSE2__)
  const int w = left.width;
  // Window sums are at most 25 * 255, so 16 bits hold them and atTop.
  const __m128i limit = _mm_set1_epi16(static_cast<short>(atTop));
  for (; d + 15 <= last; d += 16) {
    // Lane j holds disparity d + 15 - j: right pixels x + dx - d - 15 + j.
    __m128i low = _mm_setzero_si128(), high = _mm_setzero_si128();
    for (int dy = -kHalf; dy <= kHalf; ++dy) {
      const std::uint8_t* leftRow = left.pixels.data() + static_cast<std::size_t>(y + dy) * w;
      const std::uint8_t* rightRow = right.pixels.data() + static_cast<std::size_t>(y + dy) * w;
      for (int dx = -kHalf; dx <= kHalf; ++dx) {
        const __m128i a = _mm_set1_epi8(static_cast<char>(leftRow[x + dx]));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rightRow + (x + dx - d - 15)));
        const __m128i difference = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
        low = _mm_add_epi16(low, _mm_unpacklo_epi8(difference, _mm_setzero_si128()));
        high = _mm_add_epi16(high, _mm_unpackhi_epi8(difference, _mm_setzero_si128()));
      }
    }
    if (_mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi16(low, limit), _mm_cmplt_epi16(high, limit)))) return true;
  }
#endif
  for (; d <= last; ++d)
    if (windowDifference(left, right, x, y, d) < atTop) return true;
  return false;
}

}  // namespace

std::vector<std::string> disparityMapWarnings(const GreyImage& left, const GreyImage& right,
                                              const std::vector<float>& disparity,
                                              const std::vector<std::uint8_t>& confirmed, int minDisparity, int labels,
                                              const MapWarningWords& words) {
  std::vector<std::string> warnings;
  const char* sides[] = {"left", "right"};
  const GreyImage* images[] = {&left, &right};
  bool constant = false;
  for (int side = 0; side < 2; ++side) {
    const double spread = greySpread(*images[side]);
    if (spread >= kConstantImageSpread) continue;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", spread);
    warnings.push_back("the " + std::string(sides[side]) + " image is nearly constant (its grey levels spread by " +
                       text + "): there is next to nothing to match");
    constant = true;
  }
  const int largest = minDisparity + labels - 1;
  // A refined disparity rounds to the largest one from half a pixel below.
  const float top = static_cast<float>(largest) - 0.5f;
  const bool sameSize = left.width == right.width && left.height == right.height &&
                        disparity.size() == left.pixels.size() && confirmed.size() == left.pixels.size();
  // Counted over pixel ranges in parallel (each pixel at the top tries up
  // to labels more disparities: a large share of the pair's time on one
  // thread when many are there).
  const auto pixels = static_cast<std::int64_t>(std::min(confirmed.size(), disparity.size()));
  const auto [agreeing, atTop] =
      sumOverRanges(pixels, taskGrain(pixels, 4, 1 << 16), [&](std::int64_t begin, std::int64_t end) {
        std::uint64_t agreeing = 0, atTop = 0;
        for (auto i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i) {
          if (!confirmed[i]) continue;
          ++agreeing;
          if (disparity[i] < top || !sameSize) continue;
          const int x = static_cast<int>(i % static_cast<std::size_t>(left.width));
          const int y = static_cast<int>(i / static_cast<std::size_t>(left.width));
          if (betterBeyond(left, right, x, y, largest, labels)) ++atTop;
        }
        return std::array<std::uint64_t, 2>{agreeing, atTop};
      });
  if (confirmed.empty()) return warnings;
  const double agreement = static_cast<double>(agreeing) / static_cast<double>(confirmed.size());
  // A constant image agrees nowhere for its own reason, said above.
  if (agreement < kSwappedAgreement && !constant)
    warnings.push_back("both views agree on only " + percent(agreement) + " of the pixels (under " +
                       percent(kSwappedAgreement) + "): were the left and right images swapped?");
  // With a single label every pixel is at the top; a constant image
  // matches every disparity alike.
  if (!constant && labels > 1 && agreeing > 0 && static_cast<double>(atTop) > kTopLabelShare * static_cast<double>(agreeing))
    warnings.push_back(percent(static_cast<double>(atTop) / static_cast<double>(agreeing)) +
                       " of the confirmed pixels are at the largest disparity, " +
                       std::to_string(largest) + ", and match better beyond it: is " + words.labelsOption + " too small?");
  return warnings;
}

}  // namespace quillmar

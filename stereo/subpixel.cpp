#include "stereo/subpixel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "parallel/worker_pool.h"
#include "platform/instruction_sets.h"

namespace quillmar {
namespace {

constexpr float kMissing = 1e32f;
// How far from a slant's one-label step a value still lies on its side.
constexpr int kStepColumns = 2;

struct AverageInputs {
  const int* disparity;
  const std::uint8_t* confirmed;
  const float* fitted;
  int width, height, r;
  const SubpixelOptions& options;
};

// The refined value of centre i from its neighbours' sums; lowest and
// highest are the smallest and largest whole disparity of the confirmed
// pixels in its window (itself included).
inline float averaged(const AverageInputs& in, std::size_t i, double sum, double wholeSum, int count, int lowest,
                      int highest) {
  const auto whole = static_cast<float>(in.disparity[i]);
  float low = whole - 0.5f, high = whole + 0.5f;
  if (in.options.slack >= 0.0f) {
    const auto wholeMean = static_cast<float>(wholeSum / count);
    low = std::max(low, std::min(whole, wholeMean) - in.options.slack);
    high = std::min(high, std::max(whole, wholeMean) + in.options.slack);
  }
  float value = std::clamp(static_cast<float>(sum / count), low, high);
  // Beside a depth edge the neighbours on the other surface pull the
  // average across it: there it goes no farther than the pixel's own fit,
  // and not at all against it.
  if (in.options.edgeSpan > 0 && highest - lowest >= in.options.edgeSpan) {
    const float own = in.fitted[i];
    value = std::clamp(value, std::min(whole, own), std::max(whole, own));
  }
  return std::fabs(value - whole) < in.options.keep ? whole : value;
}

// Centres [x0, x1) of row y, each on its own: the neighbours in row-major
// order, clipped at the image's edges.
void averagePixels(const AverageInputs& in, int y, int x0, int x1, float* refined) {
  const int width = in.width, height = in.height, r = in.r;
  const float tolerance = in.options.tolerance;
  for (int x = x0; x < x1; ++x) {
    const std::size_t i = static_cast<std::size_t>(y) * width + x;
    if (!in.confirmed[i]) continue;
    const float here = in.fitted[i];
    double sum = 0.0, wholeSum = 0.0;
    int count = 0, lowest = in.disparity[i], highest = in.disparity[i];
    for (int yy = std::max(y - r, 0); yy <= std::min(y + r, height - 1); ++yy) {
      for (int xx = std::max(x - r, 0); xx <= std::min(x + r, width - 1); ++xx) {
        const std::size_t j = static_cast<std::size_t>(yy) * width + xx;
        if (!in.confirmed[j]) continue;
        lowest = std::min(lowest, in.disparity[j]);
        highest = std::max(highest, in.disparity[j]);
        if (std::fabs(in.fitted[j] - here) > tolerance) continue;
        sum += in.fitted[j];
        wholeSum += in.disparity[j];
        ++count;
      }
    }
    refined[i] = averaged(in, i, sum, wholeSum, count, lowest, highest);
  }
}

#if defined(__x86_64__)
// Row y with eight centres at a time, each lane its own centre and its sums
// in the same order as averagePixels: a left-out neighbour leaves a lane's
// sums as they were (a blend, not an added zero), so the bits are the
// same. Columns whose window crosses the left or right edge, and the last
// fewer than eight, go alone.
__attribute__((target("avx2"))) void averageRowAvx2(const AverageInputs& in, int y, float* refined) {
  const int width = in.width, height = in.height, r = in.r;
  const int inner0 = std::min(r, width), inner1 = std::max(width - r, inner0);  // x - r >= 0 and x + r < width
  const std::size_t row = static_cast<std::size_t>(y) * width;
  const int yLow = std::max(y - r, 0), yHigh = std::min(y + r, height - 1);
  const __m256 tolerance = _mm256_set1_ps(in.options.tolerance);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  int x = inner0;
  // Eight centres: two lanes of four doubles each, whose sums' chains of
  // additions run side by side.
  for (; x + 8 <= inner1; x += 8) {
    std::uint64_t centres;
    std::memcpy(&centres, in.confirmed + row + x, 8);
    if (centres == 0) continue;
    const __m256 here = _mm256_loadu_ps(in.fitted + row + x);
    __m256d sumLow = _mm256_setzero_pd(), sumHigh = _mm256_setzero_pd();
    __m256d wholeLow = _mm256_setzero_pd(), wholeHigh = _mm256_setzero_pd();
    __m256i count = _mm256_setzero_si256();
    const __m256i centreWholes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.disparity + row + x));
    __m256i lowest = centreWholes, highest = centreWholes;
    for (int yy = yLow; yy <= yHigh; ++yy) {
      const std::size_t base = static_cast<std::size_t>(yy) * width + (x - r);
      for (int dx = 0; dx <= 2 * r; ++dx) {
        const std::size_t j = base + dx;
        const __m256i flags = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in.confirmed + j)));
        const __m256i isConfirmed =
            _mm256_xor_si256(_mm256_cmpeq_epi32(flags, _mm256_setzero_si256()), _mm256_set1_epi32(-1));
        const __m256 value = _mm256_loadu_ps(in.fitted + j);
        const __m256 far = _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(value, here), magnitude), tolerance, _CMP_GT_OQ);
        const __m256i take = _mm256_andnot_si256(_mm256_castps_si256(far), isConfirmed);
        const __m256d takeLow = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(take)));
        const __m256d takeHigh = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(take, 1)));
        const __m256i wholes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.disparity + j));
        lowest = _mm256_blendv_epi8(lowest, _mm256_min_epi32(lowest, wholes), isConfirmed);
        highest = _mm256_blendv_epi8(highest, _mm256_max_epi32(highest, wholes), isConfirmed);
        const __m256d vLow = _mm256_cvtps_pd(_mm256_castps256_ps128(value));
        const __m256d vHigh = _mm256_cvtps_pd(_mm256_extractf128_ps(value, 1));
        const __m256d wLow = _mm256_cvtepi32_pd(_mm256_castsi256_si128(wholes));
        const __m256d wHigh = _mm256_cvtepi32_pd(_mm256_extracti128_si256(wholes, 1));
        sumLow = _mm256_blendv_pd(sumLow, _mm256_add_pd(sumLow, vLow), takeLow);
        sumHigh = _mm256_blendv_pd(sumHigh, _mm256_add_pd(sumHigh, vHigh), takeHigh);
        wholeLow = _mm256_blendv_pd(wholeLow, _mm256_add_pd(wholeLow, wLow), takeLow);
        wholeHigh = _mm256_blendv_pd(wholeHigh, _mm256_add_pd(wholeHigh, wHigh), takeHigh);
        count = _mm256_sub_epi32(count, take);
      }
    }
    alignas(32) double sums[8], wholeSums[8];
    alignas(32) int counts[8], lows[8], highs[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lows), lowest);
    _mm256_store_si256(reinterpret_cast<__m256i*>(highs), highest);
    _mm256_store_pd(sums, sumLow);
    _mm256_store_pd(sums + 4, sumHigh);
    _mm256_store_pd(wholeSums, wholeLow);
    _mm256_store_pd(wholeSums + 4, wholeHigh);
    _mm256_store_si256(reinterpret_cast<__m256i*>(counts), count);
    for (int k = 0; k < 8; ++k) {
      const std::size_t i = row + x + k;
      if (in.confirmed[i]) refined[i] = averaged(in, i, sums[k], wholeSums[k], counts[k], lows[k], highs[k]);
    }
  }
  // GCC puts no vzeroupper into a target("avx2") function of a file built
  // without AVX: without this one, the thread carried dirty upper halves
  // into all its later SSE code, the caller's included (OpenCV's SGBM
  // compute after a quillmar.disparity call ran 3.3x slower, averagePixels
  // here slower too).
  _mm256_zeroupper();
  averagePixels(in, y, 0, inner0, refined);
  averagePixels(in, y, x, width, refined);
}
#endif

}  // namespace

float subpixelOffset(float before, float at, float after, SubpixelFit fit) {
  if (!(before < kMissing) || !(after < kMissing)) return 0.0f;
  if (at > before || at > after) return 0.0f;
  // Both fits put the minimum on the side of the cheaper neighbour.
  const float denominator =
      fit == SubpixelFit::parabola ? 2.0f * (before - at - at + after) : 2.0f * (std::max(before, after) - at);
  if (!(denominator > 0.0f)) return 0.0f;
  return std::clamp((before - after) / denominator, -0.5f, 0.5f);
}

std::vector<float> refineDisparities(const std::vector<int>& disparity, const std::vector<std::uint8_t>& confirmed,
                                     const std::vector<float>& around, int width, int height,
                                     const SubpixelOptions& options) {
  std::vector<float> fitted, refined;
  refineDisparities(disparity, confirmed, around, width, height, options, fitted, refined);
  return refined;
}

void refineDisparities(const std::vector<int>& disparity, const std::vector<std::uint8_t>& confirmed,
                       const std::vector<float>& around, int width, int height, const SubpixelOptions& options,
                       std::vector<float>& fitted, std::vector<float>& refined) {
  const std::size_t n = disparity.size();
  fitted.resize(n);  // every value is written below
  // Every pixel on its own, in parallel; the work counted in bytes touched
  // (a loop too small to give each thread its minimum runs on one).
  const auto count = static_cast<std::int64_t>(n);
  parallelFor(count, taskGrain(count, 21, 1 << 15), [&](std::int64_t begin, std::int64_t end) {
    for (auto i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i) {
      const float offset =
          confirmed[i] ? subpixelOffset(around[3 * i], around[3 * i + 1], around[3 * i + 2], options.fit) : 0.0f;
      fitted[i] = static_cast<float>(disparity[i]) + offset;
    }
  });
  if (options.window <= 1) {
    std::swap(fitted, refined);
    return;
  }

  // Averaged over the confirmed neighbours on the same surface.
  refined = fitted;
  const int r = options.window / 2;
  const AverageInputs in{disparity.data(), confirmed.data(), fitted.data(), width, height, r, options};
#if defined(__x86_64__)
  const bool wide = instructionSetAllowed(InstructionSet::avx2);
#else
  const bool wide = false;
#endif
  parallelFor(height, taskGrain(height, static_cast<std::int64_t>(width) * options.window * options.window, 1 << 16),
              [&](std::int64_t begin, std::int64_t end) {
    for (int y = static_cast<int>(begin); y < end; ++y) {
#if defined(__x86_64__)
      if (wide) {
        averageRowAvx2(in, y, refined.data());
        continue;
      }
#endif
      averagePixels(in, y, 0, width, refined.data());
    }
  });
}

void keepWholeBesideOtherSurfaces(const int* whole, const std::uint8_t* confirmed, int width,
                                  const SubpixelOptions& options, float* refined) {
  const int reach = options.edgeReach;
  const float jump = options.edgeJump;
  if (reach <= 0) return;
  // From the right: the nearest unconfirmed column right of x, its value,
  // the first confirmed value past its run and the larger of the first
  // two, and the values of the two nearest confirmed pixels right of x
  // (-inf: none), as they came. The first value past the run is itself
  // pulled back towards the hidden surface by its window (Venus's strip:
  // 4.55 on a label of 5, then 5.0), but so is a slant's, whose values go
  // on rising past its step; the slant's fill rises with them, while the
  // fill beside a rise that the other surface's pull made stays below it
  // (the run filled from a flat surface, rounded back to its label).
  int hole = -1;
  float holeValue = INFINITY, firstPast = -INFINITY, secondPast = -INFINITY;
  float nextConfirmed = -INFINITY, secondConfirmed = -INFINITY;
  for (int x = width - 1; x >= 0; --x) {
    const float value = refined[x];
    const auto own = static_cast<float>(whole[x]);
    if (!confirmed[x]) {
      hole = x;
      holeValue = value;
      firstPast = nextConfirmed;
      secondPast = std::max(nextConfirmed, secondConfirmed);
      if (value > own && firstPast - own > jump) refined[x] = own;
      continue;
    }
    secondConfirmed = nextConfirmed;
    nextConfirmed = value;
    if (value > own && hole >= 0 && hole - x <= reach &&
        (firstPast - own > jump || (secondPast - own > jump && holeValue < value)))
      refined[x] = own;
  }
  // The rest compares labels only, so the values the pass above made whole
  // change nothing here.
  const int outline = options.outlineReach;
  int leftSide = -1, rightSide = -1;  // the confirmed columns around the current unconfirmed run
  for (int x = 0; x < width; ++x) {
    if (confirmed[x]) leftSide = x;
    const float value = refined[x];
    const auto own = static_cast<float>(whole[x]);
    if (value == own) continue;
    const bool rises = value > own;
    bool keepWhole = false;
    // An outline beside a surface two labels or more behind it, or a
    // background beside one two labels or more in front.
    if (confirmed[x]) {
      for (int xx = std::max(x - outline, 0); xx <= std::min(x + outline, width - 1) && !keepWhole; ++xx)
        keepWhole = confirmed[xx] && (rises ? whole[xx] >= whole[x] + 2 : whole[xx] <= whole[x] - 2);
    }
    // A slant's step of one label: within two columns of it the surface
    // lies on the step's side of the label (up to a quarter pixel per
    // column), so a value leaning away from a confirmed step is pulled by
    // something else.
    for (const int step : {-1, 1}) {
      int xx = x + step;
      while (std::abs(xx - x) <= kStepColumns && xx >= 0 && xx < width && whole[xx] == whole[x]) xx += step;
      if (std::abs(xx - x) <= kStepColumns && xx >= 0 && xx < width && confirmed[xx] &&
          whole[xx] == whole[x] + (rises ? -1 : 1))
        keepWhole = true;
    }
    // A filled value whose label already lies beyond both sides of its
    // run (a line continued into the hole past both): the fraction only
    // takes it farther.
    if (!confirmed[x] && leftSide >= 0) {
      if (rightSide < x) {
        rightSide = x + 1;
        while (rightSide < width && !confirmed[rightSide]) ++rightSide;
      }
      if (rightSide < width) {
        const int low = std::min(whole[leftSide], whole[rightSide]), high = std::max(whole[leftSide], whole[rightSide]);
        if (rises ? whole[x] > high : whole[x] < low) keepWhole = true;
      }
    }
    if (keepWhole) refined[x] = own;
  }
}

std::vector<float> costsAroundDisparities(const std::vector<float>& volume, int width, int height, int labels,
                                          int minDisparity, const std::vector<int>& disparity, int window) {
  const int r = window / 2;
  const std::size_t n = static_cast<std::size_t>(width) * height;
  std::vector<float> around(3 * n, kMissing);
  // Window sums of every label through a summed-area table per label,
  // built one label at a time to keep the memory at one image of doubles
  // per task. Labels in parallel: each label's sums keep their order, and
  // the labels around a pixel write its three values apart. At most one
  // table per four labels, so that the tables together stay within half
  // the volume's size.
  const std::int64_t tables = std::max(labels / 4, 1);
  const std::int64_t grain = std::max(taskGrain(labels, static_cast<std::int64_t>(width) * height * 4, 1 << 18),
                                      (labels + tables - 1) / tables);
  parallelFor(labels, grain, [&](std::int64_t firstLabel, std::int64_t endLabel) {
    std::vector<double> table(static_cast<std::size_t>(width + 1) * (height + 1));
    const auto at = [&](int x, int y) -> double& { return table[static_cast<std::size_t>(y) * (width + 1) + x]; };
    for (int l = static_cast<int>(firstLabel); l < endLabel; ++l) {
      for (int y = 0; y < height; ++y) {
        double rowSum = 0.0;
        for (int x = 0; x < width; ++x) {
          rowSum += volume[(static_cast<std::size_t>(y) * width + x) * labels + l];
          at(x + 1, y + 1) = at(x + 1, y) + rowSum;
        }
      }
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const std::size_t i = static_cast<std::size_t>(y) * width + x;
          const int step = minDisparity + l - disparity[i];
          if (step < -1 || step > 1) continue;
          const int x0 = std::max(x - r, 0), x1 = std::min(x + r, width - 1) + 1;
          const int y0 = std::max(y - r, 0), y1 = std::min(y + r, height - 1) + 1;
          around[3 * i + step + 1] = static_cast<float>(at(x1, y1) - at(x0, y1) - at(x1, y0) + at(x0, y0));
        }
      }
    }
  });
  return around;
}

}  // namespace quillmar

#include "pipeline/occlusion_fill.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "parallel/worker_pool.h"

namespace quillmar {
namespace {

// The slope of the surface at the start of a row: a least-squares line
// through the consistent pixels of the next kBorderSpan columns, as long as
// they stay within kBorderStep of the first one (one surface). Too few
// such pixels give a flat continuation; steeper slopes than kBorderSlope
// are not believed.
constexpr int kBorderSpan = 40;
constexpr int kBorderStep = 3;
constexpr double kBorderSlope = 0.3;

// The same line from column `first` towards `step` (+1 right, -1 left).
template <typename Value>
double surfaceSlope(const std::vector<Value>& left, const std::vector<std::uint8_t>& consistent, std::size_t row,
                    int first, int step, int width) {
  const Value base = left[row + first];
  double n = 0.0, sumX = 0.0, sumD = 0.0, sumXX = 0.0, sumXD = 0.0;
  for (int x = first; x >= 0 && x < width && std::abs(x - first) < kBorderSpan; x += step) {
    if (!consistent[row + x]) continue;
    const Value d = left[row + x];
    if (std::abs(d - base) > kBorderStep) break;
    n += 1.0;
    sumX += x;
    sumD += d;
    sumXX += static_cast<double>(x) * x;
    sumXD += static_cast<double>(x) * d;
  }
  if (n < kBorderSpan / 2) return 0.0;
  const double denominator = n * sumXX - sumX * sumX;
  if (denominator <= 0.0) return 0.0;
  return std::clamp((n * sumXD - sumX * sumD) / denominator, -kBorderSlope, kBorderSlope);
}

template <typename Value>
double borderSlope(const std::vector<Value>& left, const std::vector<std::uint8_t>& consistent, std::size_t row,
                   int first, int width) {
  return surfaceSlope(left, consistent, row, first, 1, width);
}

// Whole disparities continue the border's line rounded, refined ones as it is.
int continued(double value, int) { return static_cast<int>(std::lround(value)); }
float continued(double value, float) { return static_cast<float>(value); }

}  // namespace

std::vector<std::uint8_t> consistentPixels(const DisparityPair& pair, int tolerance) {
  const int w = pair.width;
  std::vector<std::uint8_t> consistent(pair.left.size(), 0);
  parallelFor(pair.height, taskGrain(pair.height, static_cast<std::int64_t>(w) * 9, 1 << 15), [&](std::int64_t begin, std::int64_t end) {
    for (int y = static_cast<int>(begin); y < end; ++y) {
      for (int x = 0; x < w; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * w + x;
        const int match = x - pair.left[i];
        if (match < 0 || match >= w) continue;
        const int back = pair.right[static_cast<std::size_t>(y) * w + match];
        consistent[i] = std::abs(back - pair.left[i]) <= tolerance ? 1 : 0;
      }
    }
  });
  return consistent;
}

namespace {

template <typename Value, typename Filled>
void fillRows(const std::vector<Value>& left, const std::vector<std::uint8_t>& consistent, int width, int height,
              int window, int lowest, int highest, bool slopedHoles, Filled& result, std::vector<Value>& unfiltered) {
  result.disparity = left;
  result.filled.assign(left.size(), 0);
  const Value kNone = -1;
  // Rows are filled on their own, and each filtered pixel reads only the
  // unfiltered map: both passes run over rows in parallel.
  // A row's work counted in bytes touched.
  const std::int64_t rowBytes = static_cast<std::int64_t>(width) * 16;
  parallelFor(height, taskGrain(height, rowBytes, 1 << 14), [&](std::int64_t begin, std::int64_t end) {
    std::vector<Value> fromLeft(width), fromRight(width);
    std::vector<int> leftColumn(width), rightColumn(width);
    for (int y = static_cast<int>(begin); y < end; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * width;
      Value last = kNone;
      int column = -1;
      for (int x = 0; x < width; ++x) {
        if (consistent[row + x]) last = left[row + x], column = x;
        fromLeft[x] = last;
        leftColumn[x] = column;
      }
      last = kNone;
      column = -1;
      for (int x = width - 1; x >= 0; --x) {
        if (consistent[row + x]) last = left[row + x], column = x;
        fromRight[x] = last;
        rightColumn[x] = column;
      }
      // Per hole, the slope of the background side, found once.
      int holeStart = -1;
      double holeSlope = 0.0;
      const int first = static_cast<int>(std::find(consistent.begin() + row, consistent.begin() + row + width, 1) -
                                         (consistent.begin() + row));
      const double slope = first < width ? borderSlope(left, consistent, row, first, width) : 0.0;
      for (int x = 0; x < width; ++x) {
        if (consistent[row + x]) continue;
        const Value a = fromLeft[x], b = fromRight[x];
        if (x < first && b != kNone) {
          // Left of the first consistent pixel the matches lie outside the
          // right image: nothing is hidden there, the surface goes on.
          const Value line = continued(b + slope * (x - first), Value{});
          result.disparity[row + x] = std::clamp(line, static_cast<Value>(lowest), static_cast<Value>(highest));
          result.filled[row + x] = 1;
          continue;
        }
        if (a == kNone && b == kNone) continue;  // nothing to go by in this row
        const bool fromTheLeft = b == kNone || (a != kNone && a <= b);
        Value value = fromTheLeft ? a : b;
        if (slopedHoles) {
          // The hidden surface goes on behind the occluder with its slope,
          // but stays behind it.
          const int side = fromTheLeft ? leftColumn[x] : rightColumn[x];
          if (side != holeStart) {
            holeStart = side;
            holeSlope = surfaceSlope(left, consistent, row, side, fromTheLeft ? -1 : 1, width);
          }
          const Value line = continued(value + holeSlope * (x - side), Value{});
          const Value other = fromTheLeft ? b : a;
          value = std::clamp(line, static_cast<Value>(lowest), static_cast<Value>(highest));
          if (other != kNone) value = std::min(value, other);
        }
        result.disparity[row + x] = value;
        result.filled[row + x] = 1;
      }
    }
  });

  unfiltered = result.disparity;
  const int r = window / 2;
  parallelFor(height, taskGrain(height, static_cast<std::int64_t>(width) * window * window, 1 << 16),
              [&](std::int64_t begin, std::int64_t end) {
    std::vector<Value> values;
    for (int y = static_cast<int>(begin); y < end; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * width + x;
        if (!result.filled[i]) continue;
        values.clear();
        for (int yy = std::max(y - r, 0); yy <= std::min(y + r, height - 1); ++yy) {
          for (int xx = std::max(x - r, 0); xx <= std::min(x + r, width - 1); ++xx) {
            values.push_back(unfiltered[static_cast<std::size_t>(yy) * width + xx]);
          }
        }
        const auto middle = values.begin() + static_cast<std::ptrdiff_t>((values.size() - 1) / 2);
        std::nth_element(values.begin(), middle, values.end());
        result.disparity[i] = *middle;
      }
    }
  });
}

}  // namespace

FilledDisparity fillInconsistent(const std::vector<int>& left, const std::vector<std::uint8_t>& consistent, int width,
                                 int height, int window, int lowest, int highest) {
  FilledDisparity result;
  std::vector<int> unfiltered;
  fillRows(left, consistent, width, height, window, lowest, highest, false, result, unfiltered);
  return result;
}

FilledRefinedDisparity fillInconsistent(const std::vector<float>& left, const std::vector<std::uint8_t>& consistent,
                                        int width, int height, int window, int lowest, int highest) {
  FilledRefinedDisparity result;
  std::vector<float> unfiltered;
  fillRows(left, consistent, width, height, window, lowest, highest, true, result, unfiltered);
  return result;
}

void fillInconsistent(const std::vector<float>& left, const std::vector<std::uint8_t>& consistent, int width,
                      int height, int window, int lowest, int highest, FilledRefinedDisparity& filled,
                      std::vector<float>& unfiltered) {
  fillRows(left, consistent, width, height, window, lowest, highest, true, filled, unfiltered);
}

}  // namespace quillmar

#include "stereo/occlusion_fill.h"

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
// A step between neighbouring consistent pixels larger than this starts
// another surface.
constexpr double kBorderJump = 2.0;

// The sums of a least-squares line through one surface's consistent pixels
// of a row, from column `first` towards `step` (+1 right, -1 left).
struct LineSums {
  double n = 0.0, sumX = 0.0, sumD = 0.0, sumXX = 0.0, sumXD = 0.0;
  double base = 0.0;  // the value at `first`
};

template <typename Value>
LineSums surfaceSums(const std::vector<Value>& left, const std::vector<std::uint8_t>& consistent, std::size_t row,
                     int first, int step, int width, int span, double jump) {
  LineSums sums;
  const Value base = left[row + first];
  sums.base = static_cast<double>(base);
  Value previous = base;
  for (int x = first; x >= 0 && x < width && std::abs(x - first) < span; x += step) {
    if (!consistent[row + x]) continue;
    const Value d = left[row + x];
    if (std::abs(d - base) > kBorderStep || std::abs(d - previous) > jump) break;
    previous = d;
    sums.n += 1.0;
    sums.sumX += x;
    sums.sumD += d;
    sums.sumXX += static_cast<double>(x) * x;
    sums.sumXD += static_cast<double>(x) * d;
  }
  return sums;
}

template <typename Value>
double surfaceSlope(const std::vector<Value>& left, const std::vector<std::uint8_t>& consistent, std::size_t row,
                    int first, int step, int width) {
  const LineSums s = surfaceSums(left, consistent, row, first, step, width, kBorderSpan, kBorderStep);
  if (s.n < kBorderSpan / 2) return 0.0;
  const double denominator = s.n * s.sumXX - s.sumX * s.sumX;
  if (denominator <= 0.0) return 0.0;
  return std::clamp((s.n * s.sumXD - s.sumX * s.sumD) / denominator, -kBorderSlope, kBorderSlope);
}

// The band at the left border is continued with one slope shared by the
// rows around (kBorderRows either side whose first surface starts within
// kBorderStep of this row's), each row at its own height on it: a single
// row's 40 columns leave the slope noisy, and the band it is carried across
// is as wide as the largest disparity. A slope flatter than one label per
// kBorderSpan columns is fitted again over up to kBorderLongSpan columns:
// refined disparities bend towards whole ones, a bend that repeats every
// 1 / slope columns, and a fit shorter than that follows the bend.
constexpr int kBorderRows = 15;
constexpr int kBorderLongSpan = 128;

struct BorderLine {
  int first = 0;       // the row's first consistent column (the width when it has none)
  double slope = 0.0;
  double start = 0.0;  // the line's value there
};

// The slope shared by the rows around y, from their sums; false when they
// hold too few pixels.
bool pooledSlope(const std::vector<LineSums>& sums, const std::vector<int>& first, int y, int width, double& slope) {
  const int height = static_cast<int>(sums.size());
  // Within each row x is centred on its own mean, so that every row may
  // lie at its own height on the shared slope.
  double n = 0.0, covariance = 0.0, variance = 0.0;
  for (int yy = std::max(y - kBorderRows, 0); yy <= std::min(y + kBorderRows, height - 1); ++yy) {
    const LineSums& s = sums[yy];
    if (first[yy] >= width || s.n < 2.0 || std::abs(s.base - sums[y].base) > kBorderStep) continue;
    n += s.n;
    covariance += s.sumXD - s.sumX * s.sumD / s.n;
    variance += s.sumXX - s.sumX * s.sumX / s.n;
  }
  if (n < kBorderSpan / 2 || variance <= 0.0) return false;
  slope = std::clamp(covariance / variance, -kBorderSlope, kBorderSlope);
  return true;
}

template <typename Value>
std::vector<BorderLine> borderLines(const std::vector<Value>& left, const std::vector<std::uint8_t>& consistent,
                                    int width, int height) {
  std::vector<int> first(height);
  std::vector<LineSums> near(height), far(height);
  parallelFor(height, taskGrain(height, static_cast<std::int64_t>(kBorderLongSpan) * 16, 1 << 14),
              [&](std::int64_t begin, std::int64_t end) {
    for (int y = static_cast<int>(begin); y < end; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * width;
      first[y] = static_cast<int>(std::find(consistent.begin() + row, consistent.begin() + row + width, 1) -
                                  (consistent.begin() + row));
      if (first[y] >= width) continue;
      near[y] = surfaceSums(left, consistent, row, first[y], 1, width, kBorderSpan, kBorderJump);
      far[y] = surfaceSums(left, consistent, row, first[y], 1, width, kBorderLongSpan, kBorderJump);
    }
  });
  std::vector<BorderLine> lines(height);
  parallelFor(height, taskGrain(height, kBorderRows * 16, 1 << 14), [&](std::int64_t begin, std::int64_t end) {
    for (int y = static_cast<int>(begin); y < end; ++y) {
      BorderLine& line = lines[y];
      line.first = first[y];
      if (first[y] >= width) continue;
      line.start = near[y].base;
      if (!pooledSlope(near, first, y, width, line.slope)) continue;
      const std::vector<LineSums>* sums = &near;
      double longer;
      if (std::abs(line.slope) * kBorderSpan < 1.0 && pooledSlope(far, first, y, width, longer)) {
        line.slope = longer;
        sums = &far;
      }
      const LineSums& own = (*sums)[y];
      if (own.n >= 2.0) line.start = own.sumD / own.n + line.slope * (first[y] - own.sumX / own.n);
    }
  });
  return lines;
}

// Whole disparities continue the border's line rounded, refined ones as it is.
int continued(double value, int) { return static_cast<int>(std::lround(value)); }
float continued(double value, float) { return static_cast<float>(value); }

}  // namespace

std::vector<std::uint8_t> consistentPixels(const DisparityPair& pair, int tolerance) {
  std::vector<std::uint8_t> consistent;
  consistentPixels(pair, tolerance, consistent);
  return consistent;
}

void consistentPixels(const DisparityPair& pair, int tolerance, std::vector<std::uint8_t>& consistent) {
  const int w = pair.width;
  consistent.resize(pair.left.size());  // every pixel is written below
  parallelFor(pair.height, taskGrain(pair.height, static_cast<std::int64_t>(w) * 9, 1 << 15), [&](std::int64_t begin, std::int64_t end) {
    for (int y = static_cast<int>(begin); y < end; ++y) {
      for (int x = 0; x < w; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * w + x;
        const int match = x - pair.left[i];
        const bool inside = match >= 0 && match < w;
        consistent[i] = inside && std::abs(pair.right[static_cast<std::size_t>(y) * w + match] - pair.left[i]) <= tolerance;
      }
    }
  });
}

namespace {

template <typename Value, typename Filled>
void fillRows(const std::vector<Value>& left, const std::vector<std::uint8_t>& consistent, int width, int height,
              int window, int lowest, int highest, bool slopedHoles, Filled& result, std::vector<Value>& unfiltered) {
  // Sized here and written by the rows' tasks, where copying the map and
  // clearing the marks on one thread took a tenth of the fill.
  result.disparity.resize(left.size());
  result.filled.resize(left.size());
  unfiltered.resize(left.size());
  const Value kNone = -1;
  // Rows are filled on their own, and each filtered pixel reads only the
  // unfiltered map: both passes run over rows in parallel.
  // A row's work counted in bytes touched.
  const std::int64_t rowBytes = static_cast<std::int64_t>(width) * 16;
  const std::vector<BorderLine> border = borderLines(left, consistent, width, height);
  parallelFor(height, taskGrain(height, rowBytes, 1 << 14), [&](std::int64_t begin, std::int64_t end) {
    std::vector<Value> fromLeft(width), fromRight(width);
    std::vector<int> leftColumn(width), rightColumn(width);
    for (int y = static_cast<int>(begin); y < end; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * width;
      std::copy(left.begin() + row, left.begin() + row + width, result.disparity.begin() + row);
      std::fill(result.filled.begin() + row, result.filled.begin() + row + width, std::uint8_t{0});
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
      const BorderLine& line = border[y];
      const int first = line.first;
      for (int x = 0; x < width; ++x) {
        if (consistent[row + x]) continue;
        const Value a = fromLeft[x], b = fromRight[x];
        if (x < first && b != kNone) {
          // Left of the first consistent pixel the matches lie outside the
          // right image: nothing is hidden there, the surface goes on.
          const Value value = continued(line.start + line.slope * (x - first), Value{});
          result.disparity[row + x] = std::clamp(value, static_cast<Value>(lowest), static_cast<Value>(highest));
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
      // The median below reads the rows about each pixel as filled here.
      std::copy(result.disparity.begin() + row, result.disparity.begin() + row + width, unfiltered.begin() + row);
    }
  });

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

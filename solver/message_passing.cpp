#include "solver/message_passing.h"

#include <cstdint>
#include <limits>

namespace quillmar {

// Kept deliberately plain: one scalar loop per step, every float operation in
// its fixed order, so that the fast kernel has an unambiguous target.
namespace {

// The min-convolution of the sums in dst with min(c_cost * |a - b|, d_cost).
void truncatedLinearConvolution(float* dst, int L, float minimum, float c_cost, float d_cost) {
  // The linear part: two running passes.
  for (int k = 1; k < L; ++k) {
    float fromLower = dst[k - 1] + c_cost;
    if (dst[k] > fromLower) dst[k] = fromLower;
  }
  for (int k = L - 2; k >= 0; --k) {
    float fromHigher = dst[k + 1] + c_cost;
    if (dst[k] > fromHigher) dst[k] = fromHigher;
  }

  // The truncation of the cost caps every value at the minimum plus d_cost.
  const float limit = d_cost + minimum;
  for (int k = 0; k < L; ++k) {
    if (dst[k] > limit) dst[k] = limit;
  }
}

}  // namespace

// The lower envelope of the parabolas S[b] + c_cost * (a - b)^2, built from
// the left, with each kept parabola's range of labels as whole numbers: the
// range of a parabola q starts at the first label where it lies strictly
// below the one kept before it, v < q. Where the two meet,
//   s = ((S[q] - S[v]) / (c_cost * float(q - v)) + float(q + v)) * 0.5f,
// q is below v at every a > s, so its range starts at floor(s) + 1 (0 for
// s < 0; past the labels for s >= L or a NaN s, and q is never kept). A
// start at or before v's own drops v and tries the parabola before it.
// Then each label a of the range of b* gets
//   S[b*] + (a == b* ? 0.0f : c_cost * float((a - b*) * (a - b*)))
// (the square is exact in int; leaving out c_cost * 0 keeps an infinite
// c_cost from making NaN), and the truncation caps every value at
// d_cost + minimum. This order is what every fast path repeats: they call
// this function. A sum that is not below +inf (+inf or NaN) is no parabola;
// a label that no finite sum reaches gets +inf, which the truncation caps.
// Where the computed s sits within rounding of a whole number, b* may be a
// neighbour of the exact minimiser; on whole-number sums and small whole
// c_cost every s is exact enough and the result is the exact minimum.
void truncatedQuadraticConvolution(float* values, int L, float minimum, float c_cost, float d_cost) {
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  if (!(c_cost > 0.0f)) {
    // No cost for a change of label (a negative or NaN c_cost is taken as
    // none): every value becomes the least sum.
    float least = kInfinity;
    for (int k = 0; k < L; ++k) {
      if (values[k] < least) least = values[k];
    }
    for (int k = 0; k < L; ++k) values[k] = least;
  } else {
    float sums[kMaxLabels];
    int owner[kMaxLabels];  // the kept parabolas, left to right
    int start[kMaxLabels];  // where each one's range of labels starts
    int kept = 0;
    for (int q = 0; q < L; ++q) {
      sums[q] = values[q];
      if (!(sums[q] < kInfinity)) continue;
      int from = 0;
      while (kept > 0) {
        const int v = owner[kept - 1];
        const float s = ((sums[q] - sums[v]) / (c_cost * static_cast<float>(q - v)) + static_cast<float>(q + v)) * 0.5f;
        if (!(s < static_cast<float>(L))) {
          from = L;
        } else if (s < 0.0f) {
          from = 0;
        } else {
          from = static_cast<int>(s) + 1;  // s is in [0, L): truncation is its floor
        }
        if (from > start[kept - 1]) break;
        --kept;
        from = 0;
      }
      if (from < L) {
        owner[kept] = q;
        start[kept] = from;
        ++kept;
      }
    }
    if (kept == 0) {
      for (int k = 0; k < L; ++k) values[k] = kInfinity;
    } else {
      int j = 0;
      for (int a = 0; a < L; ++a) {
        while (j + 1 < kept && start[j + 1] <= a) ++j;
        const int b = owner[j], distance = a - b;
        values[a] = sums[b] + (distance == 0 ? 0.0f : c_cost * static_cast<float>(distance * distance));
      }
    }
  }

  const float limit = d_cost + minimum;
  for (int k = 0; k < L; ++k) {
    if (values[k] > limit) values[k] = limit;
  }
}

void computeMessage(float* dst, const float* s1, const float* s2, const float* s3, const float* s4, int L,
                    const Smoothness& smoothness) {
  float minimum = kHugeCost;
  for (int k = 0; k < L; ++k) {
    dst[k] = ((s1[k] + s2[k]) + s3[k]) + s4[k];
    if (dst[k] < minimum) minimum = dst[k];  // strict: a NaN never becomes the minimum
  }

  switch (smoothness.kind) {
    case SmoothnessKind::truncatedLinear:
      truncatedLinearConvolution(dst, L, minimum, smoothness.c_cost, smoothness.d_cost);
      break;
    case SmoothnessKind::truncatedQuadratic:
      truncatedQuadraticConvolution(dst, L, minimum, smoothness.c_cost, smoothness.d_cost);
      break;
  }

  // Messages are kept at zero mean so that they do not drift over sweeps.
  float sum = 0.0f;
  for (int k = 0; k < L; ++k) sum += dst[k];
  const float mean = sum / static_cast<float>(L);
  for (int k = 0; k < L; ++k) dst[k] -= mean;
}

namespace {

void scale(float* vector, int L, float weight) {
  for (int k = 0; k < L; ++k) vector[k] *= weight;
}

}  // namespace

void sweep(const LevelView& level, int t) {
  const int w = level.width, h = level.height, L = level.labelCount;
  const Smoothness& smoothness = level.smoothness;
  float* const fromAbove = level.messages[quillmar::fromAbove];
  float* const fromBelow = level.messages[quillmar::fromBelow];
  float* const fromLeft = level.messages[quillmar::fromLeft];
  float* const fromRight = level.messages[quillmar::fromRight];
  const float* const dataCost = level.dataCost;
  const float* const bound = level.bound;
  const std::int64_t rowStep = w;
  // Vectors are addressed in 64 bits: (y*w + x)*L outgrows 32 bits on big problems.
  auto at = [L](std::int64_t pixel) { return pixel * L; };

  for (int y = 0; y < h; ++y) {
    for (int x = (t + y) & 1; x < w; x += 2) {
      const std::int64_t idx = static_cast<std::int64_t>(y) * w + x;
      const std::int64_t here = at(idx);
      if (y > 0) {
        const std::int64_t from = at(idx - rowStep);
        computeMessage(fromAbove + here, dataCost + from, fromAbove + from, fromLeft + from,
                       fromRight + from, L, smoothness);
      }
      if (y < h - 1) {
        const std::int64_t from = at(idx + rowStep);
        computeMessage(fromBelow + here, dataCost + from, fromBelow + from, fromLeft + from,
                       fromRight + from, L, smoothness);
      }
      if (x > 0) {
        const std::int64_t from = at(idx - 1);
        computeMessage(fromLeft + here, dataCost + from, fromLeft + from, fromAbove + from,
                       fromBelow + from, L, smoothness);
      }
      if (x < w - 1) {
        const std::int64_t from = at(idx + 1);
        computeMessage(fromRight + here, dataCost + from, fromRight + from, fromAbove + from,
                       fromBelow + from, L, smoothness);
      }
      if (bound) {
        // A neighbour's boundary strength weakens what it sends; a missing
        // neighbour sends nothing to weaken.
        const float weightAbove = y > 0 ? 1.0f - bound[idx - rowStep] : 1.0f;
        const float weightBelow = y < h - 1 ? 1.0f - bound[idx + rowStep] : 1.0f;
        const float weightLeft = x > 0 ? 1.0f - bound[idx - 1] : 1.0f;
        const float weightRight = x < w - 1 ? 1.0f - bound[idx + 1] : 1.0f;
        scale(fromAbove + here, L, weightAbove);
        scale(fromBelow + here, L, weightBelow);
        scale(fromLeft + here, L, weightLeft);
        scale(fromRight + here, L, weightRight);
      }
    }
  }
}

}  // namespace quillmar

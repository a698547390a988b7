#include "solver/message_passing.h"

#include <cstdint>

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

#pragma once
// A horizontal-gradient term for the stereo cost. Raw grey values (and the
// census of them) can put a surface's best match a fraction of a pixel off
// where the two views' shading differs slightly; the x-derivative only sees
// the vertical edges that fix the horizontal shift, and pulls the integer
// labels to the right side of the half-pixel.
#include <vector>

#include "imaging/images.h"
#include "stereo/matching_cost.h"

namespace quillmar {

// The 3 x 3 Sobel x-derivative of a grey image (coordinates clamped to the
// image), row-major: -1 0 1 / -2 0 2 / -1 0 1.
std::vector<int> horizontalGradient(const GreyImage& image);
// The same into gradient, whose buffer is reused.
void horizontalGradient(const GreyImage& image, std::vector<int>& gradient);

struct GradientCostOptions {
  float share = 0.0f;       // of the blended cost: 0 leaves the volume alone
  float truncate = 64.0f;   // gradient differences above it cost the most
};

// The factors of the blend: cost c becomes keep * c + perStep * d for the
// gradient difference d, clamped to 0..steps.
struct GradientBlend {
  float keep = 1.0f;
  float perStep = 0.0f;
  int steps = 0;
};
GradientBlend gradientBlend(const StereoCostOptions& costs, const GradientCostOptions& options);
inline float blendedCost(float cost, const GradientBlend& blend, int difference) {
  return blend.keep * cost + blend.perStep * static_cast<float>(difference);
}

// volume as stereoCostVolume(matcher) gives it: each cost c becomes
// (1 - share) * c + share * S * T * min(|gl - gr|, truncate) / truncate,
// comparing the gradient of left(x, y) with that of right(x - M - l, y)
// (column 0 for matches left of it), so the largest cost stays S * T.
void blendGradientCost(std::vector<float>& volume, const StereoMatcher& matcher, const GradientCostOptions& options);

}  // namespace quillmar

#include "restoration/noise_estimate.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace quillmar {
namespace {

// The share of the interior pixels, weakest gradients first, that the
// estimate uses. With a third, skimage's camera, coins, astronaut and moon
// and Middlebury's left views read within 10 % of sigma 5 and 20 and 3 to
// 11 % low at 50 (clipping leaves less noise); a fine texture such as
// skimage's grass reads a third high at sigma 10. Fewer pixels (15 %, 5 %)
// changed none of this.
constexpr double kQuietShare = 1.0 / 3.0;
// Median of |N(0, 1)|.
constexpr double kMedianOfAbsoluteNormal = 0.6745;
// Standard deviation of the mask's response to unit white noise: the root
// of the sum of its squared weights, 36.
constexpr double kMaskNorm = 6.0;

struct Sample {
  int gradient;  // |Sobel x| + |Sobel y|
  int response;  // |mask response|
};

}  // namespace

double estimateNoiseSigma(const std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride, int step) {
  if (width < 3 || height < 3) return 0.0;
  std::vector<Sample> samples;
  samples.reserve(static_cast<std::size_t>(width - 2) * (height - 2));
  for (int y = 1; y + 1 < height; ++y) {
    const std::uint8_t* above = pixels + (y - 1) * stride;
    const std::uint8_t* here = pixels + y * stride;
    const std::uint8_t* below = pixels + (y + 1) * stride;
    for (int x = 1; x + 1 < width; ++x) {
      const std::ptrdiff_t l = static_cast<std::ptrdiff_t>(x - 1) * step, c = l + step, r = c + step;
      const int a0 = above[l], a1 = above[c], a2 = above[r];
      const int m0 = here[l], m1 = here[c], m2 = here[r];
      const int b0 = below[l], b1 = below[c], b2 = below[r];
      const int lowest = std::min({a0, a1, a2, m0, m1, m2, b0, b1, b2});
      const int highest = std::max({a0, a1, a2, m0, m1, m2, b0, b1, b2});
      if (lowest == 0 || highest == 255) continue;
      const int response = (a0 + a2 + b0 + b2) - 2 * (a1 + m0 + m2 + b1) + 4 * m1;
      const int gx = (a2 + 2 * m2 + b2) - (a0 + 2 * m0 + b0);
      const int gy = (b0 + 2 * b1 + b2) - (a0 + 2 * a1 + a2);
      samples.push_back({std::abs(gx) + std::abs(gy), std::abs(response)});
    }
  }
  if (samples.empty()) return 0.0;
  const std::size_t quiet = std::max<std::size_t>(1, static_cast<std::size_t>(kQuietShare * samples.size()));
  std::nth_element(samples.begin(), samples.begin() + (quiet - 1), samples.end(),
                   [](const Sample& a, const Sample& b) { return a.gradient < b.gradient; });
  std::vector<int> responses(quiet);
  for (std::size_t i = 0; i < quiet; ++i) responses[i] = samples[i].response;
  const std::size_t middle = quiet / 2;
  std::nth_element(responses.begin(), responses.begin() + middle, responses.end());
  return responses[middle] / (kMedianOfAbsoluteNormal * kMaskNorm);
}

}  // namespace quillmar

#include "stereo/map_warnings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>

namespace quillmar {
namespace {

std::string percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %%", 100.0 * share);
  return text;
}

double greySpread(const GreyImage& image) {
  if (image.pixels.empty()) return 0.0;
  double sum = 0.0, squares = 0.0;
  for (std::uint8_t value : image.pixels) {
    sum += value;
    squares += static_cast<double>(value) * value;
  }
  const double count = static_cast<double>(image.pixels.size());
  const double mean = sum / count;
  return std::sqrt(std::max(0.0, squares / count - mean * mean));
}

// Sum of absolute grey differences over a 5 x 5 window between left pixel
// (x, y) and right pixel (x - d, y); -1 where the window leaves either image.
long windowDifference(const GreyImage& left, const GreyImage& right, int x, int y, int d) {
  constexpr int kHalf = 2;
  if (y < kHalf || y + kHalf >= left.height || x + kHalf >= left.width || x - d - kHalf < 0) return -1;
  long sum = 0;
  for (int dy = -kHalf; dy <= kHalf; ++dy)
    for (int dx = -kHalf; dx <= kHalf; ++dx) sum += std::abs(left.at(x + dx, y + dy) - right.at(x + dx - d, y + dy));
  return sum;
}

// Whether a disparity beyond the range, up to as far again, matches the
// pixel better than the largest one: what tells a range that ends inside
// the scene from a scene whose nearest surface lies at its end.
bool betterBeyond(const GreyImage& left, const GreyImage& right, int x, int y, int largest, int labels) {
  const long atTop = windowDifference(left, right, x, y, largest);
  if (atTop < 0) return false;
  for (int d = largest + 1; d <= largest + labels; ++d) {
    const long beyond = windowDifference(left, right, x, y, d);
    if (beyond < 0) return false;
    if (beyond < atTop) return true;
  }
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
  std::size_t agreeing = 0, atTop = 0;
  const int largest = minDisparity + labels - 1;
  // A refined disparity rounds to the largest one from half a pixel below.
  const float top = static_cast<float>(largest) - 0.5f;
  const bool sameSize = left.width == right.width && left.height == right.height &&
                        disparity.size() == left.pixels.size() && confirmed.size() == left.pixels.size();
  for (std::size_t i = 0; i < confirmed.size() && i < disparity.size(); ++i) {
    if (!confirmed[i]) continue;
    ++agreeing;
    if (disparity[i] < top || !sameSize) continue;
    const int x = static_cast<int>(i % static_cast<std::size_t>(left.width));
    const int y = static_cast<int>(i / static_cast<std::size_t>(left.width));
    if (betterBeyond(left, right, x, y, largest, labels)) ++atTop;
  }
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

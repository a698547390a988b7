#pragma once
// Left-right consistency and the filling of the pixels that fail it: where
// the two views disagree a pixel is usually hidden in the other view, and a
// hidden pixel lies on the surface behind, so it takes the background
// disparity next to it.
#include <cstdint>
#include <vector>

namespace quillmar {

// Disparity maps of both views, row-major, width * height each: left pixel
// x matches right pixel x - left[x], right pixel x matches left pixel
// x + right[x].
struct DisparityPair {
  int width = 0;
  int height = 0;
  std::vector<int> left;
  std::vector<int> right;
  // 3 values per left pixel around its disparity (at d - 1, d, d + 1;
  // smaller is better), which place it between whole disparities; empty
  // when the map is not refined (see stereo/subpixel.h).
  std::vector<float> leftAround;
};

// 1 where the left disparity is confirmed: its match lies inside the right
// image and the right view's disparity there differs by at most tolerance.
std::vector<std::uint8_t> consistentPixels(const DisparityPair& pair, int tolerance);
// The same into consistent, whose buffer is reused.
void consistentPixels(const DisparityPair& pair, int tolerance, std::vector<std::uint8_t>& consistent);

struct FilledDisparity {
  std::vector<int> disparity;        // the left view's, every pixel
  std::vector<std::uint8_t> filled;  // 1 where the value was filled in
};

// Every pixel that is not consistent takes the smaller of the nearest
// consistent disparities to its left and to its right in the same row (the
// one side there is at a row's right end). The pixels before a row's first
// consistent one are not hidden but outside the right image: they continue
// the surface that follows along a least-squares line through its
// consistent pixels (up to 40 columns of one surface, 128 where it is nearly
// flat), with the slope shared by the 15 rows either side, within
// lowest..highest. A row without
// any consistent pixel keeps its own values. Then each filled pixel takes
// the median of the filled map over the window x window square around it
// (clipped at the image's edges; the lower middle value of an even count),
// which removes the streaks that filling row by row leaves. Consistent
// pixels keep their values.
FilledDisparity fillInconsistent(const std::vector<int>& left, const std::vector<std::uint8_t>& consistent, int width,
                                 int height, int window, int lowest, int highest);

// The same for refined disparities: the fill takes its neighbours' refined
// values, continues the border's line without rounding it, and continues
// the background's line into a hidden stretch as well (fitted as at the
// border, on the background's side, and kept below the other side).
struct FilledRefinedDisparity {
  std::vector<float> disparity;
  std::vector<std::uint8_t> filled;
};
FilledRefinedDisparity fillInconsistent(const std::vector<float>& left, const std::vector<std::uint8_t>& consistent,
                                        int width, int height, int window, int lowest, int highest);
// The same into filled, with unfiltered for the map before its median:
// buffers reused.
void fillInconsistent(const std::vector<float>& left, const std::vector<std::uint8_t>& consistent, int width,
                      int height, int window, int lowest, int highest, FilledRefinedDisparity& filled,
                      std::vector<float>& unfiltered);

}  // namespace quillmar

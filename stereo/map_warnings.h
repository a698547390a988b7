#pragma once
// Warnings about a disparity map that need no ground truth: figures of the
// map and of the images that more often mean a mistake of the call than a
// hard scene. The tools print them on standard error, the Python module
// raises them as QuillmarWarning; neither changes the map.
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/images.h"

namespace quillmar {

// Below this share of pixels confirmed by both views the views are more
// likely swapped than hard: a swapped Teddy agrees on 18.5 %, the
// Middlebury pairs and the synthetic scenes on 75 % and more.
inline constexpr double kSwappedAgreement = 0.40;
// Above this share of the confirmed pixels at the largest disparity, each
// matching a disparity beyond the range better (grey differences over a
// small window), the range most likely ends inside the scene. Without the
// second test a scene whose nearest surface lies at the largest disparity
// (the synthetic scenes') would be flagged too.
inline constexpr double kTopLabelShare = 0.02;
// A grey standard deviation below this many levels leaves next to nothing
// to match.
inline constexpr double kConstantImageSpread = 1.5;

struct MapWarningWords {
  const char* labelsOption = "--labels";  // how the caller names the label count
};

// The warnings, each one sentence without a prefix; none for a map that
// looks plausible. disparity holds every pixel's disparity (whole or
// refined below a pixel), confirmed is 1 where both views agree; the
// disparities run from minDisparity to minDisparity + labels - 1.
std::vector<std::string> disparityMapWarnings(const GreyImage& left, const GreyImage& right,
                                              const std::vector<float>& disparity,
                                              const std::vector<std::uint8_t>& confirmed, int minDisparity, int labels,
                                              const MapWarningWords& words = {});

}  // namespace quillmar

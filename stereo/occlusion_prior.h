#pragma once
// Where a left pixel has no visible match (hidden behind a nearer surface in
// the right view, or matching left of the right image's column 0) its
// matching costs say nothing true, and the nearer surface beside it tends
// to spread over it. A quick check of the two views against each other
// finds such pixels before solving; their costs are then replaced by a
// gentle pull towards the disparity of the background next to them.
#include <functional>
#include <vector>

namespace quillmar {

struct StereoMatcher;

// Chosen on Tsukuba, Venus and Teddy and on the synthetic scenes; within
// 0.05 to 0.25 of S * T and knees of 2 to 8 Teddy stays between 9 and 10 %.
inline constexpr int kPriorWindowRadius = 2;  // the quick check's costs are summed over 5 x 5 pixels
inline constexpr int kPriorTolerance = 0;     // the views must agree exactly
inline constexpr float kPriorShare = 0.1f;    // the pull's largest cost, as a share of S * T
inline constexpr int kPriorKnee = 2;          // label steps from the background at which the pull is full

// Fills row with the width * labels costs of image row y, x * labels + l.
using CostRowSource = std::function<void(int y, float* row)>;

// The cheapest label of every pixel (row-major) once each label's costs are
// summed over the (2 * radius + 1)-square around the pixel (clipped at the
// image's edges). Only 2 * radius + 1 rows of costs are held at a time.
std::vector<int> windowWinners(const CostRowSource& costRow, int width, int height, int labels, int radius);

// Per pixel (row-major): -1 where the quick check confirms the left view's
// cheapest label, else the background's label next to it (the nearest
// confirmed label along the row, the smaller of the two sides; at a row's
// start the slope of the surface that follows continued), as the
// disparity command fills its maps. matching is the pair's matcher before
// the prior is added: its codes are the matching costs alone.
std::vector<int> occlusionBackground(const StereoMatcher& matching);

}  // namespace quillmar

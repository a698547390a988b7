#pragma once
// A view's matching costs as the compact solver takes them: whole steps of
// 0..kCompactMaxCost written straight into its workspace, and the window
// sums around each winner that the refinement takes, read back from there.
#include <cstdint>
#include <functional>
#include <vector>

#include "stereo/census_row.h"
#include "stereo/gradient_cost.h"
#include "stereo/matching_cost.h"
#include "solver/compact_solver.h"

namespace quillmar {

// The buffers the costs of a pair use besides the workspace (the views'
// gradients), kept by a caller that makes many.
struct CompactCostBuffers {
  std::vector<int> leftGradient;
  std::vector<int> rightGradient;
};

// The cost of every pixel and label, the gradient blended in as
// blendGradientCost does it (blended cost only, share above 0), as
// min(int(cost * perCost + 0.5), kCompactMaxCost), at compactIndex of a
// workspace prepared for the matcher's size and labels. Row by row in
// parallel; the float volume is never held.
// The blended cost's rows take the widest census kernel allowed
// (census_row.h); every kernel gives the same bytes. buffers holds the
// gradients.
void compactCosts(const StereoMatcher& matcher, const GradientCostOptions& gradient, float perCost,
                  const CompactWorkspace& workspace, std::uint8_t* out, CompactCostBuffers& buffers);

// The mirrored pair's costs (mirroredMatcher's view) from the pair's own:
// out holds what compactCosts wrote for the matcher that mirror was made
// from, without the occlusion prior's leanings, with the same gradient,
// perCost and workspace sizes, and is turned into what compactCosts would
// write for mirror. All but the cells whose match lies left of column 0
// are the pair's cells, reversed along the rows (compact_costs.cpp); only
// those few are computed.
void compactMirroredCosts(const StereoMatcher& mirror, const GradientCostOptions& gradient, float perCost,
                          const CompactWorkspace& workspace, std::uint8_t* out, CompactCostBuffers& buffers);

// costsAroundDisparities on the workspace's costs: 3 values per pixel, the
// costs at disparity - 1, disparity, disparity + 1 summed over the window x
// window square around it (clipped at the image's edges), 1e32 beyond the
// labels. around's buffer is reused. beforeRows(begin, end), when given, is
// called in each task before it reads the disparities of its rows
// begin..end - 1 (which it may change).
void compactCostsAround(const CompactWorkspace& workspace, int minDisparity, const std::vector<int>& disparity,
                        int window, std::vector<float>& around,
                        const std::function<void(int, int)>& beforeRows = nullptr);

}  // namespace quillmar

#pragma once
// The gradient move one pixel at a time, every window sum from scratch and
// every decision spelled out: the reference that the sliding sums of
// moveByGradient are tested against.
#include <cstdint>
#include <vector>

#include "stereo/gradient_move.h"
#include "solver/compact_solver.h"

namespace quillmar {

// The same moves as moveByGradient: disparity moved in place, moves the
// step of every pixel; returns how many moved.
std::int64_t moveByGradientPlain(const CompactWorkspace& workspace, int minDisparity,
                                 const std::vector<int>& leftGradient, const std::vector<int>& rightGradient,
                                 const GradientMoveOptions& options, std::vector<int>& disparity,
                                 std::vector<std::int8_t>& moves);

}  // namespace quillmar

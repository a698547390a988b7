#pragma once
// Whole labels moved by one where the views' x-gradients match better at
// the neighbouring label. Grey values and their census can match a surface
// with little horizontal texture a fraction of a pixel off (Tsukuba's
// bookshelf: the map put a fifth of its whole-pixel background one label
// below the truth, where the x-derivative, which sees only the few
// vertical edges that fix the shift, matched at the truth). A pixel moves
// only where three things agree: the gradient differences summed over the
// window around it are lower at the neighbouring label by a margin, the
// matching costs summed over the same window are lower on that side than
// on the other (the fit points there), and enough of the window's pixels
// want the same move (a surface moves, not a pixel).
#include <cstdint>
#include <vector>

#include "solver/compact_solver.h"

namespace quillmar {

struct GradientMoveOptions {
  int window = 9;        // side of the square the sums and the vote run over
  int truncate = 64;     // gradient differences above it count as it (at most 255)
  float margin = 0.25f;  // the neighbour's gradient sum below (1 - margin) times the winner's
  float vote = 0.25f;    // share of the window's pixels that want the same move; above 1: off
};

// What a move needs between calls.
struct GradientMoveBuffers {
  std::vector<std::uint8_t> own;   // each pixel's six values
  std::vector<std::int8_t> wants;  // each pixel's wish: -1, 0 or 1
  std::vector<std::int8_t> moves;  // the moves made: -1, 0 or 1 per pixel
  std::vector<std::int8_t> slots;  // each label's slot
};

// A view's disparities (row-major, the workspace's size, minDisparity +
// 0..labels - 1) moved in place, on the costs the workspace holds for that
// view; leftGradient and rightGradient are the x-derivatives of its
// reference and other image (pixel x matches x - d, column 0 left of it),
// as compactCosts computes them. Each label's values are summed over the
// window around a pixel as its neighbours bring them (see the slots in
// gradient_move.cpp), clipped at the image's edges. Pixels at the lowest
// and highest label stay. buffers.moves receives the moves; returns how
// many pixels moved.
std::int64_t moveByGradient(const CompactWorkspace& workspace, int minDisparity, const std::vector<int>& leftGradient,
                            const std::vector<int>& rightGradient, const GradientMoveOptions& options,
                            std::vector<int>& disparity, GradientMoveBuffers& buffers);

// moveByGradient in its three steps, for a caller that runs the first and
// the last in loops over the rows of its own (the disparity map: with the
// labels' conversion and with the costs around the winners, one loop over
// the rows instead of three on a small pair). Buffers prepared for the
// size; the values of rows begin..end - 1 (every row before the wishes);
// the wishes, in parallel; the moves of rows begin..end - 1 by the vote
// (returns how many), each row's after every wish is made.
void prepareGradientMove(GradientMoveBuffers& buffers, int labels, int width, int height);
void gradientMoveValues(const CompactWorkspace& workspace, int minDisparity, const std::vector<int>& leftGradient,
                        const std::vector<int>& rightGradient, const GradientMoveOptions& options,
                        const std::vector<int>& disparity, int begin, int end, GradientMoveBuffers& buffers);
void gradientMoveWishes(const CompactWorkspace& workspace, int minDisparity, const GradientMoveOptions& options,
                        const std::vector<int>& disparity, GradientMoveBuffers& buffers);
std::int64_t applyGradientMoves(const GradientMoveOptions& options, int width, int height, int begin, int end,
                                std::vector<int>& disparity, GradientMoveBuffers& buffers);

// The right view's side of the left view's moves: where a moved left pixel's
// old disparity was confirmed (the right pixel it matched held the same
// value), the right pixel it matches now takes the new one, so that the
// check confirms the move. Only the left view moves: moving each view on
// its own confirmed fewer of Tsukuba's moves and took twice the time.
void confirmMoves(const std::vector<std::int8_t>& moves, const std::vector<int>& left, int width, int height,
                  std::vector<int>& right);
// One row of it (moves, left and right point at the row).
void confirmMovesRow(const std::int8_t* moves, const int* left, int width, int* right);

}  // namespace quillmar

#pragma once
// The shape of the solver's buffers, shared by the solver record and the
// arena that holds them.

namespace quillmar {

// The five per-level float buffers. Messages are stored at the receiving
// pixel: fromAbove at (x, y) is what (x, y-1) sends to (x, y).
enum MessageKind : int {
  fromAbove = 0,
  fromBelow = 1,
  fromLeft = 2,
  fromRight = 3,
  dataCost = 4,
};
inline constexpr int kMessageKinds = 5;

// Level 0 is the full-resolution grid, level 3 the coarsest.
inline constexpr int kGridLevels = 4;

// The smallest work of one parallel task, in floats: the solver's plain
// loops over a level (the level build, the hand-down, the label decision)
// and the sweeps, whose tasks do more per float and pay off sooner.
inline constexpr long long kCellsPerTask = 1 << 16;
inline constexpr long long kSweepCellsPerTask = 1 << 14;

}  // namespace quillmar

#pragma once
// The final choice of a label per pixel from the level-0 beliefs.
#include <cstdint>

#include "solver/belief_solver.h"
#include "solver/level_view.h"

namespace quillmar {

// Writes every byte of solver.labels(): the label with the smallest belief
// (data cost plus the four received messages), the highest label on a tie,
// and 0 where no belief is below kHugeCost.
void decideLabels(BeliefSolver& solver);

// The same decision for pixels [firstColumn, endColumn) of row y of a level
// (labels holds a byte per pixel of it, row-major): called where the sweeps
// have just left a row's messages final, it reads them from the cache.
void decideLabelsInRow(const LevelView& level, std::uint8_t* labels, int y, int firstColumn, int endColumn);

// After decideLabels: for every pixel the beliefs of its label minus one,
// its label and its label plus one (3 floats a pixel, row-major), summed
// in the same order as the decision's; kHugeCost beyond the label range.
// Their shape around the winner places the surface between two labels.
void beliefsAroundLabels(const BeliefSolver& solver, float* around);

}  // namespace quillmar

#pragma once
// The final choice of a label per pixel from the level-0 beliefs.
#include "solver/belief_solver.h"

namespace quillmar {

// Writes every byte of solver.labels: the label with the smallest belief
// (data cost plus the four received messages), the highest label on a tie,
// and 0 where no belief is below kHugeCost.
void decideLabels(BeliefSolver& solver);

}  // namespace quillmar

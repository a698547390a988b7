#include "solver/fast_sweep.h"

#include "solver/message_passing.h"

namespace quillmar {

// Placeholder until the vector kernel lands.
void sweepFast(const BeliefSolver& solver, int t, int w, int h, float* fromAbove, float* fromBelow,
               float* fromLeft, float* fromRight, const float* dataCost, const float* bound) {
  sweep(solver, t, w, h, fromAbove, fromBelow, fromLeft, fromRight, dataCost, bound);
}

}  // namespace quillmar

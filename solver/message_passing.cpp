#include "solver/message_passing.h"

namespace quillmar {

// Placeholder until the reference kernel lands.
void computeMessage(float*, const float*, const float*, const float*, const float*, int, float, float) {}
void sweep(const BeliefSolver&, int, int, int, float*, float*, float*, float*, const float*, const float*) {}

}  // namespace quillmar

#include "solver/schedule.h"

#include <iostream>

namespace quillmar {

// Placeholder until the message passing lands: prints the progress lines.
void solve(BeliefSolver& solver, float c_cost, int iterations, const float*, float d_cost, SweepKernel) {
  solver.c_cost = c_cost;
  solver.d_cost = d_cost;
  std::cout << "Initializing message..." << std::endl;
  std::cout << "Computing " << kGridLevels << " grid levels, " << iterations << " iterations...";
  for (int e = kGridLevels - 1; e >= 0; --e) {
    std::cout << std::endl << "Level " << e + 1 << " ";
    for (int t = 0; t < iterations; ++t) std::cout << "." << std::flush;
  }
  std::cout << std::endl;
}

}  // namespace quillmar

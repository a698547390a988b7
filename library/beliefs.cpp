#include "quillmar/beliefs.h"

#include "library/public_problem.h"
#include "solver/problem.h"

namespace quillmar {

// The checks, memory and labels of solveLabels (the seam is the same), with
// the beliefs around the winners decided beside them.
LabelBeliefs solveLabelsWithBeliefs(const float* costs, int width, int height, int labels, const Options& options,
                                    const float* bounds) {
  const char* const who = "quillmar::solveLabelsWithBeliefs: ";
  const LabelProblem problem = publicProblem(costs, width, height, labels, options, bounds);
  requireValidCall(problem, options, who);
  SolverWorkspace temporary;
  LabelDecision solved;
  requireSolved(solveProblem(temporary, problem, true, solved), who);
  LabelBeliefs result;
  result.labels = std::move(solved.labels);
  result.around = std::move(solved.around);
  return result;
}

}  // namespace quillmar

#pragma once
// The seam's problem for a public call's arguments.
#include <string>

#include "quillmar/quillmar.h"
#include "solver/problem.h"

namespace quillmar {

// The fast backend with the options' sweeps on every level, smoothness and
// threads; nothing checked yet (solveProblem checks).
LabelProblem publicProblem(const float* costs, int width, int height, int labels, const Options& options,
                           const float* bounds);

// Throws std::invalid_argument, who before the fault, when the problem's
// own checks (sizes, costs, smoothness factors, in the seam's words) or the
// options' validate find one; the arrays are read later, by the solve.
void requireValidCall(const LabelProblem& problem, const Options& options, const std::string& who);

}  // namespace quillmar

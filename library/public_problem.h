#pragma once
// The seam's problem for a public call's arguments.
#include "quillmar/quillmar.h"
#include "solver/problem.h"

namespace quillmar {

// The fast backend with the options' sweeps on every level, smoothness and
// threads; nothing checked yet (solveProblem checks).
LabelProblem publicProblem(const float* costs, int width, int height, int labels, const Options& options,
                           const float* bounds);

}  // namespace quillmar

#pragma once
// The compact solver's schedule written plainly on whole numbers: levels of
// summed costs with the strongest child's boundary, checkerboard sweeps of
// messages computed label by label, the hand-down and the decision. The
// compact solver's kernels are checked against it on every instruction set
// and thread count.
#include <cstdint>
#include <vector>

#include "solver/smoothness.h"

namespace quillmar {

struct CompactProblem {
  int width, height, labels, slope, jump, sweeps;
  bool bounds;
  std::vector<int> costs;       // width * height * labels, 0..kCompactMaxCost
  std::vector<float> strength;  // width * height, when bounds
  int fullGridSweeps = -1;      // below 0 as many as the coarse levels
  SmoothnessKind kind = SmoothnessKind::truncatedLinear;
};


// One message: the four sums, the min-convolution (for the linear kind the
// two passes, for the quadratic one the least over all labels), truncation
// at the minimum plus jump, the minimum subtracted, the weight applied.
void referenceMessage(int* dst, const int* s1, const int* s2, const int* s3, const int* s4, int L, int slope, int jump,
                      int weight, SmoothnessKind kind);

struct Reference {
  std::vector<std::uint8_t> labels;
  std::vector<float> around;  // 3 per pixel, 1e32 outside the labels
};

Reference referenceSolve(const CompactProblem& p);

}  // namespace quillmar

#pragma once
// The smoothness cost between the labels a and b of two 4-neighbours: with
// the label count, all that a message update needs besides its four input
// vectors. A third function of |a - b| would be one more kind here, and:
// - its min-convolution in message_passing.cpp beside the linear and
//   quadratic ones, with its float order fixed, and a case in
//   computeMessage's switch;
// - a case in the fast kernel's sweepRows and updateGroup
//   (fast_sweep_kernel.h), either lane-parallel in the reference's order (as
//   the linear kind) or the reference's function run per message (as the
//   quadratic kind);
// - for the stereo path's integer solver, a case in compactRows
//   (compact_rows.h) with a send function of its own, chosen once per range
//   of rows as the quadratic kind's compactSendQuadratic is.
// The kernels choose the kind once per range of rows, never inside a loop
// over messages or labels.
namespace quillmar {

enum class SmoothnessKind {
  truncatedLinear,     // min(c_cost * |a - b|, d_cost)
  truncatedQuadratic,  // min(c_cost * (a - b)^2, d_cost)
};

struct Smoothness {
  SmoothnessKind kind = SmoothnessKind::truncatedLinear;
  float c_cost = 0.0f;  // cost per label step
  float d_cost = 0.0f;  // truncation: no pair of labels costs more
};

// The truncated-linear cost with the given slope and truncation.
inline Smoothness truncatedLinear(float c_cost, float d_cost) {
  return Smoothness{SmoothnessKind::truncatedLinear, c_cost, d_cost};
}

// The truncated-quadratic cost with the given factor and truncation.
inline Smoothness truncatedQuadratic(float c_cost, float d_cost) {
  return Smoothness{SmoothnessKind::truncatedQuadratic, c_cost, d_cost};
}

}  // namespace quillmar

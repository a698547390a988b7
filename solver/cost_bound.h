#pragma once
// The largest magnitude a data cost, c_cost or d_cost may have and still
// mean something: beyond it the sums of a message can reach the solver's
// starting minimum kHugeCost (1e32), and the labels then mean little. The
// console tool names data costs beyond it; quillmar-costs refuses to write
// them.
#include <cmath>

namespace quillmar {

// The float nearest 1e30, which lies a little above 1e30. A cost equal to
// it is within the bound: it is what "1e30" in a table reads as, and the
// messages of both tools say "at most 1e30" / "above 1e30". (Compared as a
// double against 1e30, this one float would fall outside, where the console
// tool took it as within; both tools now take it as within.)
inline constexpr float kLargestMeaningfulCost = 1e30f;

// Whether value's magnitude is beyond the bound; infinities are, NaN is not.
inline bool beyondMeaningfulCost(float value) { return std::fabs(value) > kLargestMeaningfulCost; }

}  // namespace quillmar

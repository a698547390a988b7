#pragma once
// The NaN test of solveLabels' boundary map; the costs' own test rides on
// the solver's first pass over them (bench/checks_bench.cpp measures both).
#include <cstdint>

namespace quillmar {

// Whether any of count floats is NaN. Branch-free, with an int to gather
// the findings (a bool keeps GCC from vectorising it), so that the loop runs
// at the speed of memory.
inline bool anyNaN(const float* values, std::int64_t count) {
  int found = 0;
  for (std::int64_t i = 0; i < count; ++i) found |= values[i] != values[i];
  return found != 0;
}

}  // namespace quillmar

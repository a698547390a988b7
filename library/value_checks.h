#pragma once
// The NaN test of solveLabels, riding on the copy of the costs into the
// solver's buffer, which reads every value anyway (bench/checks_bench.cpp
// measures what it adds).
#include <cstdint>

namespace quillmar {

// Copies count floats and tells whether any is NaN. Branch-free, with an
// int to gather the findings (a bool keeps GCC from vectorising it), so
// that the loop runs as fast as memcpy.
inline bool copyFindingNaN(float* to, const float* from, std::int64_t count) {
  int found = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    const float value = from[i];
    found |= value != value;
    to[i] = value;
  }
  return found != 0;
}

inline bool anyNaN(const float* values, std::int64_t count) {
  int found = 0;
  for (std::int64_t i = 0; i < count; ++i) found |= values[i] != values[i];
  return found != 0;
}

}  // namespace quillmar

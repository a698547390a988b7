// The compact costs' rows compiled with -mavx2 -mpopcnt: only called after
// the run-time check of the processor in census_row.cpp.
#include "pipeline/census_row_body.h"

namespace quillmar {

void blendedCompactRowsAvx2(const StereoMatcher& matcher, int y0, int y1, bool colour, const CompactCostTable& table,
                            const int* leftGradient, const int* rightGradient, std::uint8_t* lines, std::size_t line,
                            int half) {
  blendedCompactRowsBody(matcher, y0, y1, colour, table, leftGradient, rightGradient, lines, line, half);
}

}  // namespace quillmar

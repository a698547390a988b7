// blendedCodesRow and blendedCompactRows compiled with -mavx2 -mpopcnt:
// the compact rows' census distances sixteen pixels at a time. Only called
// after the run-time check of the processor in census_row.cpp.
#include "stereo/census_row_body.h"

namespace quillmar {

void blendedCodesRowAvx2(const StereoMatcher& matcher, int y, int bitCount, bool colour, unsigned short* codes) {
  blendedCodesRowBody(matcher, y, bitCount, colour, codes);
}

void blendedCompactRowsAvx2(const StereoMatcher& matcher, int y0, int y1, bool colour, const CompactCostTable& table,
                            const int* leftGradient, const int* rightGradient, std::uint8_t* lines, std::size_t line,
                            int half, bool borderOnly) {
  blendedCompactRowsBody(matcher, y0, y1, colour, table, leftGradient, rightGradient, lines, line, half, borderOnly);
}

}  // namespace quillmar

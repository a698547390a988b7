// blendedCodesRow compiled with -mpopcnt: only called after the run-time
// check of the processor in census_row.cpp.
#include "pipeline/census_row_body.h"

namespace quillmar {

void blendedCodesRowPopcnt(const StereoMatcher& matcher, int y, int bitCount, bool colour, unsigned short* codes) {
  blendedCodesRowBody(matcher, y, bitCount, colour, codes);
}

}  // namespace quillmar

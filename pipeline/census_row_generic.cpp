// blendedCodesRow for any processor.
#include "pipeline/census_row_body.h"

namespace quillmar {

void blendedCodesRowGeneric(const StereoMatcher& matcher, int y, int bitCount, bool colour, unsigned short* codes) {
  blendedCodesRowBody(matcher, y, bitCount, colour, codes);
}

}  // namespace quillmar

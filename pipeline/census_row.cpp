#include "pipeline/census_row.h"

namespace quillmar {

void blendedCodesRowGeneric(const StereoMatcher& matcher, int y, int bitCount, bool colour, unsigned short* codes);
#if defined(__x86_64__)
void blendedCodesRowPopcnt(const StereoMatcher& matcher, int y, int bitCount, bool colour, unsigned short* codes);
#endif

bool censusPathRuns(CensusPath path) {
  switch (path) {
    case CensusPath::generic:
      return true;
    case CensusPath::popcnt:
#if defined(__x86_64__)
      return __builtin_cpu_supports("popcnt");
#else
      return false;
#endif
  }
  return false;
}

CensusPath fastestCensusPath() {
  static const CensusPath path = censusPathRuns(CensusPath::popcnt) ? CensusPath::popcnt : CensusPath::generic;
  return path;
}

void blendedCodesRow(CensusPath path, const StereoMatcher& matcher, int y, int bitCount, bool colour,
                     unsigned short* codes) {
#if defined(__x86_64__)
  if (path == CensusPath::popcnt) {
    blendedCodesRowPopcnt(matcher, y, bitCount, colour, codes);
    return;
  }
#endif
  (void)path;
  blendedCodesRowGeneric(matcher, y, bitCount, colour, codes);
}

}  // namespace quillmar

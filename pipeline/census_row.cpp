/*
 * Picks at run time which build of the blended-cost row code runs. The same body is built once per
 * instruction set in separate source files, and the two dispatchers here forward their arguments
 * unchanged to the build named by a CensusPath. A caller gets that path from fastestCensusPath, or
 * tests one with censusPathRuns, before dispatching, since the dispatchers don't check the
 * processor themselves.
 */
#include "pipeline/census_row.h"

namespace quillmar {

// Declared here rather than in the header, so each signature must match its definition in the
// per-instruction-set file or the link fails.
void blendedCodesRowGeneric(const StereoMatcher& matcher, int y, int bitCount, bool colour, unsigned short* codes);
#if defined(__x86_64__)
void blendedCodesRowPopcnt(const StereoMatcher& matcher, int y, int bitCount, bool colour, unsigned short* codes);
void blendedCodesRowAvx2(const StereoMatcher& matcher, int y, int bitCount, bool colour, unsigned short* codes);
#endif
void blendedCompactRowsGeneric(const StereoMatcher& matcher, int y0, int y1, bool colour, const CompactCostTable& table,
                              const int* leftGradient, const int* rightGradient, std::uint8_t* lines, std::size_t line,
                              int half, bool borderOnly);
#if defined(__x86_64__)
void blendedCompactRowsPopcnt(const StereoMatcher& matcher, int y0, int y1, bool colour, const CompactCostTable& table,
                             const int* leftGradient, const int* rightGradient, std::uint8_t* lines, std::size_t line,
                             int half, bool borderOnly);
void blendedCompactRowsAvx2(const StereoMatcher& matcher, int y0, int y1, bool colour, const CompactCostTable& table,
                            const int* leftGradient, const int* rightGradient, std::uint8_t* lines, std::size_t line,
                            int half, bool borderOnly);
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
    case CensusPath::avx2:
#if defined(__x86_64__)
      // Both features are needed because the AVX2 build is compiled with -mavx2 and -mpopcnt.
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
      return false;
#endif
  }
  return false;
}

CensusPath fastestCensusPath() {
  // Tried from widest to plainest. The static is initialised once, even when several threads make
  // the first call together.
  static const CensusPath path = censusPathRuns(CensusPath::avx2)     ? CensusPath::avx2
                                 : censusPathRuns(CensusPath::popcnt) ? CensusPath::popcnt
                                                                      : CensusPath::generic;
  return path;
}

// codes is the start of row y's own output, labelCount entries per pixel: with 64 labels, pixel 3
// at label 5 is entry 3 * 64 + 5 = 197.
void blendedCodesRow(CensusPath path, const StereoMatcher& matcher, int y, int bitCount, bool colour,
                     unsigned short* codes) {
#if defined(__x86_64__)
  if (path == CensusPath::popcnt) {
    blendedCodesRowPopcnt(matcher, y, bitCount, colour, codes);
    return;
  }
  if (path == CensusPath::avx2) {
    blendedCodesRowAvx2(matcher, y, bitCount, colour, codes);
    return;
  }
#endif
  (void)path;
  blendedCodesRowGeneric(matcher, y, bitCount, colour, codes);
}

// lines is the start of the whole grid, not of row y0: with 64 labels, row 10 begins 640 lines in.
void blendedCompactRows(CensusPath path, const StereoMatcher& matcher, int y0, int y1, bool colour, const CompactCostTable& table,
                       const int* leftGradient, const int* rightGradient, std::uint8_t* lines, std::size_t line,
                       int half, bool borderOnly) {
#if defined(__x86_64__)
  if (path == CensusPath::popcnt) {
    blendedCompactRowsPopcnt(matcher, y0, y1, colour, table, leftGradient, rightGradient, lines, line, half, borderOnly);
    return;
  }
  if (path == CensusPath::avx2) {
    blendedCompactRowsAvx2(matcher, y0, y1, colour, table, leftGradient, rightGradient, lines, line, half, borderOnly);
    return;
  }
#endif
  (void)path;
  blendedCompactRowsGeneric(matcher, y0, y1, colour, table, leftGradient, rightGradient, lines, line, half, borderOnly);
}

}  // namespace quillmar

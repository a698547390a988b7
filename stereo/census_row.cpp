/*
 * Chooses at run time which build of the blended-cost row kernels does the work and passes the
 * arguments on unchanged. Both entry points ask censusInstructionSet anew on each call and keep
 * nothing between calls. Off x86-64 the choice is compiled out and the generic build remains.
 */
#include "stereo/census_row.h"

namespace quillmar {

// Declared here by hand, so a changed parameter list must be changed in each build's source file
// too, or the link fails.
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

InstructionSet censusInstructionSet() {
#if defined(__x86_64__)
  // The avx2 build is compiled with popcnt as well, so avx2 allowed without popcnt still gives
  // generic.
  if (instructionSetAllowed(InstructionSet::popcnt)) {
    return instructionSetAllowed(InstructionSet::avx2) ? InstructionSet::avx2 : InstructionSet::popcnt;
  }
#endif
  return InstructionSet::generic;
}

// codes needs width * labelCount entries, label l of pixel x at x * labelCount + l. With 24 census
// bits, a sum of 10 and 3 differing bits make 10 * 25 + 3 = 253.
void blendedCodesRow(const StereoMatcher& matcher, int y, int bitCount, bool colour, unsigned short* codes) {
  const InstructionSet set = censusInstructionSet();
#if defined(__x86_64__)
  if (set == InstructionSet::popcnt) {
    blendedCodesRowPopcnt(matcher, y, bitCount, colour, codes);
    return;
  }
  if (set == InstructionSet::avx2) {
    blendedCodesRowAvx2(matcher, y, bitCount, colour, codes);
    return;
  }
#endif
  (void)set;
  blendedCodesRowGeneric(matcher, y, bitCount, colour, codes);
}

// Rows write only their own lines, so disjoint ranges can run in parallel. With borderOnly,
// minDisparity 0 and label 3, only pixels 0 to 2 are written.
void blendedCompactRows(const StereoMatcher& matcher, int y0, int y1, bool colour, const CompactCostTable& table,
                       const int* leftGradient, const int* rightGradient, std::uint8_t* lines, std::size_t line,
                       int half, bool borderOnly) {
  const InstructionSet set = censusInstructionSet();
#if defined(__x86_64__)
  if (set == InstructionSet::popcnt) {
    blendedCompactRowsPopcnt(matcher, y0, y1, colour, table, leftGradient, rightGradient, lines, line, half, borderOnly);
    return;
  }
  if (set == InstructionSet::avx2) {
    blendedCompactRowsAvx2(matcher, y0, y1, colour, table, leftGradient, rightGradient, lines, line, half, borderOnly);
    return;
  }
#endif
  (void)set;
  blendedCompactRowsGeneric(matcher, y0, y1, colour, table, leftGradient, rightGradient, lines, line, half, borderOnly);
}

}  // namespace quillmar

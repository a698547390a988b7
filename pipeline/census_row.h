#pragma once
// The blended cost's codes of one row, built once per instruction set: the
// census distances are 64-bit population counts, one instruction where the
// processor has it and a library routine otherwise. Every build gives the
// same codes; stereoCodesRow picks the fastest one the processor runs.
#include "pipeline/matching_cost.h"

namespace quillmar {

enum class CensusPath {
  generic,  // any processor
  popcnt,   // x86-64 with the POPCNT instruction
};

bool censusPathRuns(CensusPath path);

// The fastest path the processor runs (checked once).
CensusPath fastestCensusPath();

// stereoCodesRow's codes for a blended-cost matcher: bitCount census bits,
// colour when both views are matched in colour.
void blendedCodesRow(CensusPath path, const StereoMatcher& matcher, int y, int bitCount, bool colour,
                     unsigned short* codes);

}  // namespace quillmar

#pragma once
// The blended cost's codes of one row, built once per instruction set: the
// census distances are 64-bit population counts, one instruction where the
// processor has it and a library routine otherwise. Every build gives the
// same codes; each call runs the widest that platform/instruction_sets.h
// allows: avx2 (with popcnt), popcnt, or generic.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "stereo/matching_cost.h"
#include "platform/instruction_sets.h"

namespace quillmar {

// The set of the kernel a call would run now: avx2, popcnt or generic.
InstructionSet censusInstructionSet();

// stereoCodesRow's codes for a blended-cost matcher: bitCount census bits,
// colour when both views are matched in colour.
void blendedCodesRow(const StereoMatcher& matcher, int y, int bitCount, bool colour, unsigned short* codes);

// The compact solver's whole cost of a blended code with a gradient
// difference, made from the code's cost (stereo/compact_costs.cpp). The
// cost of a code stops changing once its sum or its differing bits pass
// their truncation, so both are clamped to where it stops: the table is a
// few thousand bytes instead of a byte per code and difference.
struct CompactCostTable {
  int sumLimit = 0;   // sums from here on cost as this one
  int bitsLimit = 0;  // differing bits from here on cost as these
  int steps = 0;      // gradient differences 0..steps; 0 without the gradient term
  // [(min(sum, sumLimit) * (bitsLimit + 1) + min(bits, bitsLimit)) * (steps + 1) + difference]
  std::vector<std::uint8_t> bytes;
};

// Rows y0..y1 - 1 of a blended-cost matcher without the occlusion prior's
// leanings, straight as whole costs into the compact solver's full-grid
// costs: label l of pixel (x, y) at
// lines[(y * labels + l) * line + (x & 1) * half + x / 2]. leftGradient and
// rightGradient: the views' horizontal gradients (row-major), or both null
// without the gradient term. borderOnly: only the pixels whose match is
// clamped to column 0 (x < minDisparity + l), the rest left as they are.
void blendedCompactRows(const StereoMatcher& matcher, int y0, int y1, bool colour, const CompactCostTable& table,
                        const int* leftGradient, const int* rightGradient, std::uint8_t* lines, std::size_t line,
                        int half, bool borderOnly);

}  // namespace quillmar

#pragma once
// Writes data-cost tables in the text form that quillmar reads: one pixel per
// line, row-major, the pixel's costs separated by single spaces, "\n" line
// ends.
#include <cstddef>
#include <string>
#include <vector>

#include "io/buffered_output.h"

namespace quillmar {

// Longest text formatCost produces, plus room for the separator.
inline constexpr std::size_t kMaxCostChars = 16;

// Writes value at out and returns the end of the text; at most
// kMaxCostChars - 1 characters. The text converts back (atof, then narrowed
// to float) to exactly value for every finite float.
char* formatCost(char* out, float value);

struct CostTableWriter {
  // Written beside the target and renamed over it when complete, so that a
  // failed or interrupted run keeps the old table whole.
  BufferedOutput out;
};

// Starts a new table at path. False when it cannot be written.
bool openCostTable(CostTableWriter& writer, const std::string& path);

// Appends one line holding count costs.
void appendPixelCosts(CostTableWriter& writer, const float* costs, int count);

// The text of every cost a table can hold, when there are few distinct
// ones: a pixel's costs are then given as indices into values and copied
// as ready-made text, which is much faster than formatting each number.
struct CostTokens {
  std::vector<char> text;  // kMaxCostChars bytes per value, the first length[i] used
  std::vector<unsigned char> length;
};

CostTokens makeCostTokens(const std::vector<float>& values);

// Appends one line holding the costs values[codes[k]], k < count.
void appendPixelTokens(CostTableWriter& writer, const CostTokens& tokens, const unsigned short* codes, int count);

// The line that appendPixelCosts writes for count costs, as text.
std::string costLine(const float* costs, int count);

// Appends text as it is (whole lines made by costLine).
void appendText(CostTableWriter& writer, const std::string& text);

// Writes what is buffered and puts the table in place; false when any
// write failed (the old file, if any, is then left as it was).
bool closeCostTable(CostTableWriter& writer);

}  // namespace quillmar

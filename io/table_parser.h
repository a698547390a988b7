#pragma once
// The number and row parser of the cost tables: the rules of one line as
// the format defines them, with a fast exact path for the usual short
// decimals. Both table readers share it.
#include <cstddef>

#include "io/cost_table.h"

namespace quillmar {

// One read into the line buffer takes at most this many characters.
inline constexpr std::size_t kLongestTableLine = kCostTableLineBuffer - 1;

// Parses one line [line, end) into row[0 .. perRow) by the table rules;
// slots the line does not supply are left as they were. The buffer holds
// valid characters up to readable, which may lie beyond the line (the fast
// path looks up to 72 characters ahead). The cursor never passes a NUL,
// which ends the line's text.
void parseTableRow(const char* line, const char* end, const char* readable, float* row, int perRow);

}  // namespace quillmar

#pragma once
// The number and row parser of the cost tables: the rules of one line as
// the format defines them, with a fast exact path for the usual short
// decimals. Both table readers share it.
#include <cstddef>
#include <cstdint>

#include "io/cost_table.h"
#include "io/table_report.h"

namespace quillmar {

// One read into the line buffer takes at most this many characters.
inline constexpr std::size_t kLongestTableLine = kCostTableLineBuffer - 1;

// What parsing found in one line, for the table's diagnostics.
struct RowFindings {
  int values = 0;      // slots filled from tokens of the line; below perRow for a short row
  int nonNumbers = 0;  // tokens that are not wholly a number ("abc", "12x")
};

// Parses one line [line, end) into row[0 .. perRow) by the table rules;
// slots the line does not supply are left as they were. The buffer holds
// valid characters up to readable, which may lie beyond the line (the fast
// path looks up to 72 characters ahead). The cursor never passes a NUL,
// which ends the line's text.
RowFindings parseTableRow(const char* line, const char* end, const char* readable, float* row, int perRow);

// The same row by the plain rules alone (atof, strspn, strcspn) on the
// NUL-terminated line, as the line-by-line reader takes it: the form
// parseTableRow must match bit for bit.
RowFindings parseTableRowPlainly(const char* line, float* row, int perRow);

// Adds the findings of one row.
inline void addRowFindings(TableFindings& table, std::int64_t row, const RowFindings& found, int perRow) {
  if (found.values < perRow) countFinding(table, kShortRows, row, 1);
  if (found.nonNumbers > 0) countFinding(table, kNonNumbers, row, found.nonNumbers);
}

}  // namespace quillmar

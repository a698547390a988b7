#pragma once
// The number and row parser of the cost tables: the rules of one line as
// the format defines them, with a fast exact path for the usual short
// decimals. Both table readers share it.
#include <cstddef>
#include <cstdint>

#include "io/cost_table.h"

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

// What a whole table held that does not fit the settings. Rows are counted
// from 0; line numbers in the report are rows + 1.
struct TableFindings {
  std::int64_t rows = 0;        // rows read, at most the rows asked for
  bool moreRows = false;        // the file goes on behind the rows asked for
  std::int64_t extraRows = -1;  // how many more, when known
  std::int64_t shortRows = 0;
  std::int64_t firstShortRow = -1;
  std::int64_t nonNumbers = 0;
  std::int64_t firstNonNumberRow = -1;
};

// Adds the findings of one row.
inline void addRowFindings(TableFindings& table, std::int64_t row, const RowFindings& found, int perRow) {
  if (found.values < perRow) {
    if (table.shortRows++ == 0) table.firstShortRow = row;
  }
  if (found.nonNumbers > 0) {
    if (table.nonNumbers == 0) table.firstNonNumberRow = row;
    table.nonNumbers += found.nonNumbers;
  }
}

// Adds the findings of a later stretch of rows.
void addTableFindings(TableFindings& table, const TableFindings& later);

// One line on standard error when the table does not have rows lines of
// perRow numbers each; nothing when it does.
void reportTableFindings(const char* path, int perRow, std::int64_t rows, const TableFindings& found);

}  // namespace quillmar

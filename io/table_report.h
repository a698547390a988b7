#pragma once
// What a table reader found, as a value: a table that could not be read, or
// what a table held that does not fit the settings. The readers print
// nothing; the tools decide what to say, and tableReportText gives the one
// line they say.
#include <cstdint>
#include <string>

namespace quillmar {

// Findings counted row by row, each with the first row it occurs in. A new
// kind is one more entry here, one more case in the text (table_report.cpp)
// and the place where the readers count it (addRowFindings).
enum TableFindingKind : int {
  kShortRows,   // rows with fewer than the numbers asked for
  kNonNumbers,  // tokens that are not wholly a number ("abc", "12x")
  kTableFindingKinds
};

struct CountedFinding {
  std::int64_t count = 0;
  std::int64_t firstRow = -1;
  friend bool operator==(const CountedFinding&, const CountedFinding&) = default;
};

// What a whole table held that does not fit the settings. Rows are counted
// from 0; line numbers in the text are rows + 1.
struct TableFindings {
  std::int64_t rows = 0;        // rows read, at most the rows asked for
  bool moreRows = false;        // the file goes on behind the rows asked for
  std::int64_t extraRows = -1;  // how many more, when known
  CountedFinding counted[kTableFindingKinds];
  friend bool operator==(const TableFindings&, const TableFindings&) = default;
};

// Counts count findings of one kind in row.
inline void countFinding(TableFindings& table, TableFindingKind kind, std::int64_t row, std::int64_t count) {
  CountedFinding& found = table.counted[kind];
  if (found.count == 0) found.firstRow = row;
  found.count += count;
}

// Adds the findings of a later stretch of rows.
void addTableFindings(TableFindings& table, const TableFindings& later);

// What reading one table gave.
struct TableReport {
  int perRow = 0;  // the shape asked for
  std::int64_t rows = 0;
  bool read = false;       // the table was read: findings say what it held
  int error = 0;           // errno of a table that could not be opened or read
  std::string problem;     // or the reader's own reason (a .npy file that does not fit)
  TableFindings findings;  // of a table that was read
};

// Whether the table could not be opened or read.
inline bool tableUnreadable(const TableReport& report) { return report.error != 0 || !report.problem.empty(); }

// The line the tools print about the table at path, line feed included:
// why it cannot be read, or how it does not hold rows lines of perRow
// numbers. Empty when there is nothing to say.
std::string tableReportText(const char* path, const TableReport& report);

}  // namespace quillmar

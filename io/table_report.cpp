/*
 * Turns the counts gathered while reading a table into one line of text, and merges counts from
 * separate stretches of rows. tableReportText lets a read failure go first and otherwise hands the
 * findings to findingsText, which joins the problems with semicolons. Stretches must be merged in
 * row order, because the first row already recorded is kept.
 */
#include "io/table_report.h"

#include <cstring>

namespace quillmar {
namespace {

std::string number(std::int64_t n) { return std::to_string(n); }

std::string numbersText(std::int64_t n) { return n == 1 ? " number" : " numbers"; }

// The phrase of one counted kind, for count findings, the first in line.
std::string findingText(TableFindingKind kind, const CountedFinding& found, int perRow) {
  const std::string line = number(found.firstRow + 1);
  switch (kind) {
    case kShortRows:
      return number(found.count) + (found.count == 1 ? " row has" : " rows have") + " fewer than " + number(perRow) +
             numbersText(perRow) + ", the first is line " + line;
    case kNonNumbers:
      return number(found.count) + (found.count == 1 ? " token is" : " tokens are") +
             " not a number, the first in line " + line;
    // The enumerator that sizes the array is no finding; it is listed so that the switch covers
    // the enum without a default.
    case kTableFindingKinds:
      break;
  }
  return std::string();
}

std::string findingsText(const char* path, int perRow, std::int64_t rows, const TableFindings& found) {
  std::string problems;
  auto add = [&](const std::string& problem) { problems += (problems.empty() ? "" : "; ") + problem; };
  if (found.rows < rows)
    add("only " + number(found.rows) + " rows, so line " + number(found.rows + 1) + " is the first missing");
  if (found.moreRows) {
    add((found.extraRows >= 0 ? number(rows + found.extraRows) : "more than " + number(rows)) + " rows, line " +
        number(rows + 1) + " is the first extra");
  }
  for (int kind = 0; kind < kTableFindingKinds; ++kind) {
    if (found.counted[kind].count > 0)
      add(findingText(static_cast<TableFindingKind>(kind), found.counted[kind], perRow));
  }
  if (problems.empty()) return problems;
  return "the table \"" + std::string(path) + "\" does not match the settings (" + number(rows) + " rows of " +
         number(perRow) + numbersText(perRow) + "): " + problems + "\n";
}

}  // namespace

void addTableFindings(TableFindings& table, const TableFindings& later) {
  for (int kind = 0; kind < kTableFindingKinds; ++kind) {
    // This must come before the addition below, which would hide that the kind was still empty.
    if (table.counted[kind].count == 0) table.counted[kind].firstRow = later.counted[kind].firstRow;
    table.counted[kind].count += later.counted[kind].count;
  }
}

std::string tableReportText(const char* path, const TableReport& report) {
  if (tableUnreadable(report)) {
    return "cannot read the table \"" + std::string(path) +
           "\": " + (report.error != 0 ? std::string(std::strerror(report.error)) : report.problem) + "\n";
  }
  if (!report.read || report.perRow <= 0 || report.rows <= 0) return std::string();
  return findingsText(path, report.perRow, report.rows, report.findings);
}

}  // namespace quillmar

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io/cost_table.h"
#include "io/table_parser.h"

namespace quillmar {

// Deliberately the plain form: fgets into the line buffer, atof, strspn and
// strcspn, one line after the other. The fast reader is checked against it.
RowFindings parseTableRowPlainly(const char* line, float* row, int perRow) {
  RowFindings found;
  const char* cursor = line;
  for (int j = 0; j < perRow; ++j) {
    row[j] = static_cast<float>(std::atof(cursor));
    const std::size_t n = std::strspn(cursor, " \t");
    cursor += n;
    const std::size_t len = std::strcspn(cursor, " \t|,;\n\r");
    // A token that strtod does not take whole is no number.
    char* numberEnd = nullptr;
    std::strtod(cursor, &numberEnd);
    if (len > 0 && (numberEnd == cursor || numberEnd != cursor + len)) ++found.nonNumbers;
    cursor += len;
    if (*cursor != '\0') ++cursor;
    if (n + len == 0) break;
    found.values = j + 1;
  }
  return found;
}

namespace {

// Reads the table; false, with error set, when it could not be read.
bool readTableByLines(const char* path, float* values, int perRow, std::int64_t rows, TableFindings& findings,
                      int& error) {
  std::FILE* file = std::fopen(path, "r");
  if (!file) {
    error = errno;
    return false;
  }
  std::vector<char> line(kCostTableLineBuffer);
  bool failed = false;
  for (std::int64_t r = 0; r < rows; ++r) {
    if (!std::fgets(line.data(), static_cast<int>(line.size()), file)) {
      if (std::ferror(file)) {
        error = errno;
        failed = true;
      }
      break;
    }
    ++findings.rows;
    const RowFindings found = parseTableRowPlainly(line.data(), values + r * perRow, perRow);
    addRowFindings(findings, r, found, perRow);
  }
  if (!failed && findings.rows == rows && perRow > 0) {
    // Whatever follows, line after line, is extra; of a pipe or device,
    // which may never end, only whether anything follows.
    struct stat info {};
    const bool regular = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
    std::int64_t extra = 0;
    while ((regular || extra == 0) && std::fgets(line.data(), static_cast<int>(line.size()), file)) ++extra;
    findings.moreRows = extra > 0;
    findings.extraRows = regular && extra > 0 ? extra : -1;
  }
  std::fclose(file);
  return !failed;
}

}  // namespace

TableReport readCostTableByLines(const char* path, float* values, int perRow, std::int64_t rows) {
  TableReport report;
  report.perRow = perRow;
  report.rows = rows;
  if (path && values) report.read = readTableByLines(path, values, perRow, rows, report.findings, report.error);
  return report;
}

}  // namespace quillmar

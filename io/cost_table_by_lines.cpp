#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io/cost_table.h"

namespace quillmar {

// Deliberately the plain form: fgets into the line buffer, atof, strspn and
// strcspn, one line after the other. The fast reader is checked against it.
void readCostTableByLines(const char* path, float* values, int perRow, std::int64_t rows) {
  if (!path || !values) return;
  std::FILE* file = std::fopen(path, "r");
  if (!file) {
    reportUnreadableTable(path, errno);
    return;
  }
  std::vector<char> line(kCostTableLineBuffer);
  for (std::int64_t r = 0; r < rows; ++r) {
    if (!std::fgets(line.data(), static_cast<int>(line.size()), file)) {
      if (std::ferror(file)) reportUnreadableTable(path, errno);
      break;
    }
    const char* cursor = line.data();
    for (int j = 0; j < perRow; ++j) {
      values[r * perRow + j] = static_cast<float>(std::atof(cursor));
      const std::size_t n = std::strspn(cursor, " \t");
      cursor += n;
      const std::size_t len = std::strcspn(cursor, " \t|,;\n\r");
      cursor += len;
      if (*cursor != '\0') ++cursor;
      if (n + len == 0) break;
    }
  }
  std::fclose(file);
}

}  // namespace quillmar

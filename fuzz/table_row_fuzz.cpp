// Any bytes as the lines of a cost table, parsed in memory: the fast row
// parser must stay inside the readable bytes and give exactly the floats and
// findings of the plain atof/strspn/strcspn rules. No file and no threads,
// so it runs many times faster than cost_table_fuzz and reaches the number
// forms that one rarely gets to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io/table_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the values per row; the rest is the text.
  const int perRow = 1 + data[0] % 17;
  // An exact-size copy, so that reading past the readable end is a fault
  // the sanitizer reports.
  const std::vector<char> text(data + 1, data + size);
  const char* const base = text.data();
  const char* const readable = base + text.size();
  std::vector<float> fast(perRow), plain(perRow);
  for (const char* line = base; line < readable;) {
    // A line as fgets takes it: up to and with its line feed, at most the
    // longest line the buffer holds.
    const char* end = line;
    while (end < readable && static_cast<std::size_t>(end - line) < quillmar::kLongestTableLine && *end++ != '\n') {
    }
    std::fill(fast.begin(), fast.end(), -12345.0f);
    std::fill(plain.begin(), plain.end(), -12345.0f);
    const quillmar::RowFindings fastFound = quillmar::parseTableRow(line, end, readable, fast.data(), perRow);
    const std::string terminated(line, end);
    const quillmar::RowFindings plainFound = quillmar::parseTableRowPlainly(terminated.c_str(), plain.data(), perRow);
    if (std::memcmp(fast.data(), plain.data(), fast.size() * sizeof(float)) != 0) std::abort();
    if (fastFound.values != plainFound.values || fastFound.nonNumbers != plainFound.nonNumbers) std::abort();
    line = end;
  }
  return 0;
}

#pragma once
// Reads back a text cost table as quillmar-costs writes it, insisting on the
// exact layout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quillmar::testing {

struct Table {
  int pixels = 0;
  int perPixel = 0;
  std::vector<float> values;  // as quillmar reads them: atof, narrowed to float
};

// Parses a cost table, insisting on the exact layout: L numbers separated by
// single spaces, "\n" after every line, nothing else.
inline ::testing::AssertionResult parseTable(const std::string& text, int pixels, int perPixel, Table& table) {
  table = Table{pixels, perPixel, {}};
  std::size_t start = 0;
  for (int line = 0; line < pixels; ++line) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) return ::testing::AssertionFailure() << "only " << line << " lines";
    const std::string row = text.substr(start, end - start);
    std::size_t tokenStart = 0;
    for (int k = 0; k < perPixel; ++k) {
      const std::size_t space = row.find(' ', tokenStart);
      const bool last = k == perPixel - 1;
      if (last != (space == std::string::npos)) {
        return ::testing::AssertionFailure() << "line " << line << " does not hold " << perPixel << " numbers: " << row;
      }
      const std::string token = row.substr(tokenStart, last ? std::string::npos : space - tokenStart);
      if (token.empty() || token.find_first_not_of("0123456789.e+-") != std::string::npos) {
        return ::testing::AssertionFailure() << "line " << line << " has the token '" << token << "'";
      }
      table.values.push_back(static_cast<float>(std::atof(token.c_str())));
      tokenStart = space + 1;
    }
    start = end + 1;
  }
  if (start != text.size()) return ::testing::AssertionFailure() << "text after the last pixel";
  return ::testing::AssertionSuccess();
}

}  // namespace quillmar::testing

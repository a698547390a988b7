#pragma once
// Sums over a square window, slid down the rows: per column, the sum of the
// window's rows, one row added and one taken away per step.
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quillmar {

// For each row y of begin..end - 1, body(y) once add(row, away) has put
// exactly the rows y - r..y + r inside 0..height - 1 into the sums: the
// first window's rows added, then per step the row leaving taken away
// (away true) and the row entering added.
template <class Add, class Body>
void slideWindowRows(int begin, int end, int r, int height, const Add& add, const Body& body) {
  for (int y = std::max(begin - r, 0); y <= std::min(begin + r, height - 1); ++y) add(y, false);
  for (int y = begin; y < end; ++y) {
    if (y > begin) {
      if (y - r - 1 >= 0) add(y - r - 1, true);
      if (y + r < height) add(y + r, false);
    }
    body(y);
  }
}

// columns[0, n) plus or (away) minus row[0, n), wrapping in Sum.
template <class Sum>
void addRowToColumns(Sum* columns, const std::uint8_t* row, std::size_t n, bool away) {
  if (away) {
    for (std::size_t i = 0; i < n; ++i) columns[i] = static_cast<Sum>(columns[i] - row[i]);
  } else {
    for (std::size_t i = 0; i < n; ++i) columns[i] = static_cast<Sum>(columns[i] + row[i]);
  }
}

}  // namespace quillmar

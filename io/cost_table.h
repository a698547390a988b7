#pragma once
// Reader of the text tables of data costs and boundary strengths.
//
// A table has one row per line; within a line, values are separated by the
// token-end characters space, tab, '|', ',', ';', CR and LF, and spaces and
// tabs before a value are passed over. After each value exactly one delimiter
// is taken, and an empty token (nothing but a delimiter at the cursor) ends
// the line. Lines are taken as a 122880-byte line buffer takes them: at most
// 122879 characters, the line feed included, so a longer line is split and
// its remainder is the next row. An embedded NUL ends the text of its line.
#include <cstddef>
#include <cstdint>

#include "io/table_report.h"

namespace quillmar {

// Size of the line buffer the table format is defined by.
inline constexpr std::size_t kCostTableLineBuffer = 122880;

// Reads up to rows lines of the table at path into values (rows * perRow
// floats): row r, value j goes to values[r * perRow + j]. Slots the file
// does not supply are left as they were. The file is opened for reading
// only. A table that cannot be opened or read leaves values untouched and
// says so in the report; so does a table that does not hold rows lines of
// perRow numbers (fewer or more rows, short rows, tokens that are not
// numbers), counted as it is parsed. Nothing is printed. A null path or
// values reads nothing. Reads blocks of a few megabytes, never the whole
// file, and reads and parses each block on all worker threads, split by
// rows; the result does not depend on the number of threads.
TableReport readCostTable(const char* path, float* values, int perRow, std::int64_t rows);

// readCostTable with a chosen block size (clamped to at least twice the line
// buffer), so that tests can make tables span many blocks.
TableReport readCostTableInBlocks(const char* path, float* values, int perRow, std::int64_t rows,
                                  std::size_t blockBytes);

// The same table read one line at a time with fgets into a line buffer of
// kCostTableLineBuffer bytes, atof, strspn and strcspn. Slow; it is the
// plain form of the rules above that readCostTable must match bit for bit,
// findings included.
TableReport readCostTableByLines(const char* path, float* values, int perRow, std::int64_t rows);

// The number atof reads at the start of the text [first, last), where the
// text also ends at its first NUL: leading white space of any kind, an
// optional sign, decimal or hexadecimal floating point, inf, infinity, nan
// and nan(...); 0.0 when there is no number. Needs no terminating NUL.
double leadingNumber(const char* first, const char* last);

}  // namespace quillmar

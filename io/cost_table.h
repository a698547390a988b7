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

namespace quillmar {

// Size of the line buffer the table format is defined by.
inline constexpr std::size_t kCostTableLineBuffer = 122880;

// Reads up to rows lines of the table at path into values (rows * perRow
// floats): row r, value j goes to values[r * perRow + j]. Slots the file
// does not supply are left as they were. The file is opened for reading
// only. A table that cannot be opened or read is named on standard error and
// leaves values untouched. A table that does not hold rows lines of perRow
// numbers (fewer or more rows, short rows, tokens that are not numbers) is
// named on standard error in one line, counted as it is parsed. Reads blocks of a few megabytes, never the whole
// file, and reads and parses each block on all worker threads, split by
// rows; the result does not depend on the number of threads.
void readCostTable(const char* path, float* values, int perRow, std::int64_t rows);

// readCostTable with a chosen block size (clamped to at least twice the line
// buffer), so that tests can make tables span many blocks.
void readCostTableInBlocks(const char* path, float* values, int perRow, std::int64_t rows,
                           std::size_t blockBytes);

struct TableFindings;  // io/table_parser.h

// readCostTableInBlocks and readCostTableByLines that leave what they found
// in findings instead of naming a table that does not match the settings on
// standard error, so that the two can be compared.
void readCostTableQuietly(const char* path, float* values, int perRow, std::int64_t rows, std::size_t blockBytes,
                          TableFindings& findings);
void readCostTableByLinesQuietly(const char* path, float* values, int perRow, std::int64_t rows,
                                 TableFindings& findings);

// The same table read one line at a time with fgets into a line buffer of
// kCostTableLineBuffer bytes, atof, strspn and strcspn. Slow; it is the
// plain form of the rules above that readCostTable must match bit for bit.
void readCostTableByLines(const char* path, float* values, int perRow, std::int64_t rows);

// The number atof reads at the start of the text [first, last), where the
// text also ends at its first NUL: leading white space of any kind, an
// optional sign, decimal or hexadecimal floating point, inf, infinity, nan
// and nan(...); 0.0 when there is no number. Needs no terminating NUL.
double leadingNumber(const char* first, const char* last);

// Names a table that cannot be opened or read on standard error, with the
// system's text for error or with a reason of the reader's own.
void reportUnreadableTable(const char* path, int error);
void reportUnreadableTable(const char* path, const char* reason);

}  // namespace quillmar

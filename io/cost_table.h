#pragma once
// Reader of the text tables of data costs and boundary strengths.
#include <cstdint>

namespace quillmar {

// Reads up to rows lines of the table at path into values (rows * perRow
// floats): row r, value j goes to values[r * perRow + j]. Slots the file
// does not supply are left as they were. A table that cannot be opened is
// named on standard error and leaves values untouched.
void readCostTable(const char* path, float* values, int perRow, std::int64_t rows);

}  // namespace quillmar

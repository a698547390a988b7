#pragma once
// Writes data-cost tables as NumPy array files: float32, little-endian, C
// order, shape (height, width, labels), which quillmar reads when the
// settings name a file ending in ".npy".
#include <string>
#include <vector>

#include "io/buffered_output.h"

namespace quillmar {

enum class TableFormat { text, npy };

// The file name of the table in a problem folder: cost.txt or cost.npy.
const char* costFileName(TableFormat format);

struct NpyTableWriter {
  // Written beside the target and renamed over it when complete, as every
  // file the tools write.
  BufferedOutput out;
};

// The header of a float32 C-order array of the given shape: format version
// 1, padded with spaces so that the data starts on a 64-byte boundary.
std::string npyFloat32Header(const std::vector<std::size_t>& shape);

// Creates or empties the file and writes the header. False when it cannot
// be created.
bool openNpyTable(NpyTableWriter& writer, const std::string& path, int height, int width, int labels);

// Appends count values (the next pixels' costs, in order).
void appendNpyValues(NpyTableWriter& writer, const float* values, std::size_t count);

// Writes what is buffered and closes the file; false when any write failed.
bool closeNpyTable(NpyTableWriter& writer);

}  // namespace quillmar

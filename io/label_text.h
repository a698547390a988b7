#pragma once
// The label text: one line per row, "%d  " per label and "\r\n" at the end
// of each row. The console tool writes its labels in it, and quillmar-costs
// its disparities.
#include <cstdint>
#include <string>
#include <vector>

#include "io/pending_file.h"

namespace quillmar {

// Write the W x H labels to path by way of a temporary file and say whether
// that worked; nothing is printed. A null path or labels writes nothing.
WriteOutcome writeLabelText(const char* path, const std::uint8_t* labels, int W, int H);

// The text of rows firstRow to endRow - 1 of W-wide labels, appended to
// text: a piece of what writeLabelText writes, so that the pieces of a
// large image can be formatted at once on several threads.
void appendLabelTextRows(std::string& text, const std::uint8_t* labels, int W, int firstRow, int endRow);
// Writes the pieces one after the other to path as writeLabelText does.
WriteOutcome writeTextPieces(const char* path, const std::vector<std::string>& pieces);

// The same text of labels of any size, such as disparities.
WriteOutcome writeWideLabelText(const char* path, const int* labels, int W, int H);

}  // namespace quillmar

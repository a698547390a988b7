#pragma once
// The label text: one line per row, "%d  " per label and "\r\n" at the end
// of each row. The console tool writes its labels in it, and quillmar-costs
// its disparities.
#include <cstdint>

#include "io/pending_file.h"

namespace quillmar {

// Write the W x H labels to path by way of a temporary file and say whether
// that worked; nothing is printed. A null path or labels writes nothing.
WriteOutcome writeLabelText(const char* path, const std::uint8_t* labels, int W, int H);

// The same text of labels of any size, such as disparities.
WriteOutcome writeWideLabelText(const char* path, const int* labels, int W, int H);

}  // namespace quillmar

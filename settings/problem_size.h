#pragma once
// The size rules of a problem, shared by quillmar's settings check and the
// library's calls: width, height and labels at least 1, and at most 256
// labels (a label is stored in one byte).
#include <string>

namespace quillmar {

// What is wrong with the sizes, in the words the library's errors use
// ("width must be at least 1, not 0"), or the empty text when nothing is.
// The first rule broken is named, in the order width, height, labels.
std::string problemSizeFault(int width, int height, int labels);

}  // namespace quillmar

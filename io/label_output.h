#pragma once
// Writers of the label map: a text table (io/label_text.h) and an 8-bit grey
// image. They print nothing: each returns whether its file was written.
#include <cstdint>

#include "io/label_text.h"

namespace quillmar {

// pixel = saturate(round(label * scale + shift)); the format follows the
// extension of path. Says whether that worked; nothing is printed. A null
// path or labels writes nothing.
WriteOutcome writeLabelImage(const char* path, const std::uint8_t* labels, int W, int H, double scale, double shift);

// The image scale for L labels: the integer quotient of -255 by L - 1, and 0
// for a single label.
double labelImageScale(int L);

}  // namespace quillmar

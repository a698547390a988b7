#pragma once
// Writers of the label map: a text table and an 8-bit grey image.
#include <cstdint>

namespace quillmar {

// One line per row, "%d  " per label and "\r\n" at the end of each row.
// Both writers return whether the file was written; a failure is named on
// standard error.
bool writeLabelText(const char* path, const std::uint8_t* labels, int W, int H);

// pixel = saturate(round(label * scale + shift)); the format follows the
// extension of path.
bool writeLabelImage(const char* path, const std::uint8_t* labels, int W, int H, double scale,
                     double shift);

// The image scale for L labels: the integer quotient of -255 by L - 1, and 0
// for a single label.
double labelImageScale(int L);

}  // namespace quillmar

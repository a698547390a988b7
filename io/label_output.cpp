#include "io/label_output.h"

namespace quillmar {

// Placeholders until the writers land.
void writeLabelText(const char*, const std::uint8_t*, int, int) {}
void writeLabelImage(const char*, const std::uint8_t*, int, int, double, double) {}
double labelImageScale(int L) { return L > 1 ? static_cast<double>(-255 / (L - 1)) : 0.0; }

}  // namespace quillmar

/*
 * Formats numbers as text through fixed stack buffers.
 */
#include "io/number_text.h"

#include <cmath>
#include <cstdio>

#include "io/cost_table_writer.h"

namespace quillmar {

std::string costText(float value) {
  char text[kMaxCostChars];
  // formatCost's result is the length, so no terminator is needed.
  return std::string(text, formatCost(text, value));
}

std::string decimals(double value, int places) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", places, value);
  return text;
}

// 2.0 gives "2", 2.5 gives "2.500".
std::string scaleText(double scale) { return decimals(scale, scale == std::floor(scale) ? 0 : 3); }

}  // namespace quillmar

#pragma once
// Numbers as quillmar-costs writes them in files, messages and help.
#include <string>

namespace quillmar {

// A cost as the tables and settings files hold it: the shortest text that
// reads back as the same float (see formatCost).
std::string costText(float value);

// value with places digits after the point, as printf's "%.*f" gives it.
std::string decimals(double value, int places);

// Whole scales as integers, others with three decimals.
std::string scaleText(double scale);

}  // namespace quillmar

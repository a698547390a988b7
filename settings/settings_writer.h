#pragma once
// Writes a Quillmar.ini that runs quillmar on a table made here: the record
// is quillmar's own RunSettings, written through the table of keys that its
// reader reads.
#include <string>

#include "settings/settings_keys.h"

namespace quillmar {

// The file names written into every settings file: the table next to it and
// the outputs beside them.
inline constexpr const char* kCostFileName = "cost.txt";
inline constexpr const char* kBoundFileName = "bound.txt";
inline constexpr const char* kLabelTextName = "labels.txt";
inline constexpr const char* kLabelImageName = "labels.png";

// The settings of a width x height problem of labelCount labels made here:
// the table kCostFileName beside the settings and the outputs beside them;
// sweeps, smoothness and the boundary table left absent.
RunSettings problemSettings(int width, int height, int labelCount);

// The text of the settings file, with comment as a ';' line at the top
// (none when empty); real values spelled as the cost tables spell them.
std::string settingsText(const RunSettings& settings, const std::string& comment);

// False when the file cannot be written.
bool writeSettingsFile(const std::string& path, const RunSettings& settings, const std::string& comment);

}  // namespace quillmar

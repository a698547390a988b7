#pragma once
// The run's settings, read from Quillmar.ini in the working directory.
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include "settings/settings_table.h"

namespace quillmar {

// A settings file larger than this is invalid (no real one comes near).
inline constexpr std::size_t kSettingsFileMaxBytes = std::size_t{16} << 20;

// Reads Quillmar.ini from the working directory. Never fails: a missing or
// unreadable file, or one larger than kSettingsFileMaxBytes, gives the
// defaults. Unknown keys of section bp, values cut at a NUL byte and a file
// too large are named on standard error.
RunSettings loadSettings();

// The same rules over the text of a settings file; unknown keys are named on
// warnings when it is not null.
RunSettings parseSettings(std::string_view text, std::ostream* warnings);

// The checks of a run: the sizes as the library checks them
// (settings/problem_size.h), a sweep count that is not zero (a negative
// one passes) and a smoothness that names one of its choices.
bool settingsValid(const RunSettings& settings);

// A table path is taken only when it is longer than four bytes.
bool pathGiven(const std::string& path);

}  // namespace quillmar

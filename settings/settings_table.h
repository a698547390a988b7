#pragma once
// Every key of section bp with the member of RunSettings it fills, how its
// text is read and how the value is written back. The reader of quillmar and
// the settings writers of quillmar-costs and the benchmarks all go through
// this table, so a key is spelled once.
#include <string>
#include <string_view>

#include "settings/settings_keys.h"

namespace quillmar {

// choice: one of a few names (the smoothness function), written only when
// it is not the first name.
enum class SettingsValueKind { integer, real, text, choice };

// The names of the smoothness key's values, the absent one first.
struct SmoothnessName {
  const char* name;
  SmoothnessKind kind;
};
inline constexpr SmoothnessName kSmoothnessNames[] = {
    {"linear", SmoothnessKind::truncatedLinear},
    {"quadratic", SmoothnessKind::truncatedQuadratic},
};

struct SettingsField {
  const char* key;  // as written; the reader compares without regard to case
  SettingsValueKind kind;
  int RunSettings::*integer = nullptr;  // the member of the kind, the others null
  float RunSettings::*real = nullptr;
  std::string RunSettings::*text = nullptr;
  // An optional key is written only when its value is not the absent one
  // (a run without a boundary table names none).
  bool optional = false;
  SmoothnessKind RunSettings::*choice = nullptr;
};

// In the order a settings file lists them; any other key is named as unknown.
inline constexpr SettingsField kSettingsFields[] = {
    {"imgW", SettingsValueKind::integer, &RunSettings::imgW},
    {"imgH", SettingsValueKind::integer, &RunSettings::imgH},
    {"imgLevel", SettingsValueKind::integer, &RunSettings::imgLevel},
    {"iterate", SettingsValueKind::integer, &RunSettings::iterate},
    {"c_cost", SettingsValueKind::real, nullptr, &RunSettings::c_cost},
    {"d_cost", SettingsValueKind::real, nullptr, &RunSettings::d_cost},
    {"datacostFile", SettingsValueKind::text, nullptr, nullptr, &RunSettings::datacostFile},
    {"boundFile", SettingsValueKind::text, nullptr, nullptr, &RunSettings::boundFile, true},
    {"outTxt", SettingsValueKind::text, nullptr, nullptr, &RunSettings::outTxt},
    {"outImg", SettingsValueKind::text, nullptr, nullptr, &RunSettings::outImg},
    {"threads", SettingsValueKind::integer, &RunSettings::threads, nullptr, nullptr, true},
    {"smoothness", SettingsValueKind::choice, nullptr, nullptr, nullptr, true, &RunSettings::smoothness},
};

// A profile integer: optional sign and decimal digits, the rest ignored
// ("12abc" is 12, "010" is 10); no digits gives fallback. Saturates at the
// 32-bit range.
int profileInteger(std::string_view value, int fallback);

// A real value as atof reads it, narrowed to single precision; 0.0 when the
// text does not begin with a number.
float profileReal(std::string_view value);

// Sets the field's member from the text of its value (already trimmed and
// unquoted); an absent key reads as the empty text. A choice compares
// without regard to case; one no name matches sets unknownChoice.
void readSettingsField(RunSettings& settings, const SettingsField& field, std::string_view value);

// The name of a smoothness kind as the settings file spells it.
const char* smoothnessName(SmoothnessKind kind);

// How the writer spells a real value; quillmar-costs uses the text of its
// cost tables, which reads back as the same float.
using RealText = std::string (*)(float value);

// The text of a settings file holding settings: an optional "; comment"
// line, the section, then one key=value line per field in table order,
// optional fields left out when absent.
std::string settingsFileText(const RunSettings& settings, const std::string& comment, RealText realText);

}  // namespace quillmar

/*
 * Converts settings between text and the members of RunSettings, with the rows of kSettingsFields
 * steering both directions. A row's kind decides which of its member pointers is dereferenced, so
 * the kind and the one pointer set must agree. Reading handles one field per call, while writing
 * walks the whole table in order. Both directions take the first entry of kSmoothnessNames as the
 * absent choice.
 */
#include "settings/settings_table.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <iterator>

namespace quillmar {
namespace {

// The size test comes first because std::equal is given no end for b; tolower needs the unsigned
// char casts, as a negative char is undefined there.
bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

int profileInteger(std::string_view value, int fallback) {
  std::size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  // A lone sign stops here too, so "-" gives fallback rather than 0.
  if (i >= value.size() || !std::isdigit(static_cast<unsigned char>(value[i]))) return fallback;
  long long magnitude = 0;
  for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
    magnitude = magnitude * 10 + (value[i] - '0');
    // Capping at every digit keeps the next multiplication by 10 from overflowing. The cap is one
    // above INT_MAX so that "-2147483648" survives exactly, while "2147483648" is clamped to
    // 2147483647 below.
    if (magnitude > static_cast<long long>(INT_MAX) + 1) magnitude = static_cast<long long>(INT_MAX) + 1;
  }
  long long signedValue = negative ? -magnitude : magnitude;
  return static_cast<int>(std::clamp<long long>(signedValue, INT_MIN, INT_MAX));
}

float profileReal(std::string_view value) {
  std::string text(value);  // strtod needs a terminated string
  return static_cast<float>(std::strtod(text.c_str(), nullptr));
}

void readSettingsField(RunSettings& settings, const SettingsField& field, std::string_view value) {
  switch (field.kind) {
    case SettingsValueKind::integer:
      // Empty or digitless text becomes the same marker that settingsFileText tests for.
      settings.*field.integer = profileInteger(value, kAbsentInteger);
      break;
    case SettingsValueKind::real:
      settings.*field.real = profileReal(value);
      break;
    case SettingsValueKind::text:
      settings.*field.text = std::string(value);
      break;
    case SettingsValueKind::choice: {
      if (value.empty()) {
        settings.*field.choice = kSmoothnessNames[0].kind;
        break;
      }
      const auto named = std::find_if(std::begin(kSmoothnessNames), std::end(kSmoothnessNames),
                                      [&](const SmoothnessName& choice) { return sameText(choice.name, value); });
      if (named == std::end(kSmoothnessNames)) {
        // The member keeps its earlier value; only the flag records the mismatch.
        settings.unknownChoice = true;
      } else {
        settings.*field.choice = named->kind;
      }
      break;
    }
  }
}

const char* smoothnessName(SmoothnessKind kind) {
  for (const SmoothnessName& choice : kSmoothnessNames) {
    if (choice.kind == kind) return choice.name;
  }
  return kSmoothnessNames[0].name;
}

std::string settingsFileText(const RunSettings& settings, const std::string& comment, RealText realText) {
  std::string text;
  if (!comment.empty()) text += "; " + comment + "\n";
  text += std::string("[") + kSettingsSection + "]\n";
  for (const SettingsField& field : kSettingsFields) {
    std::string value;
    bool absent = false;
    switch (field.kind) {
      case SettingsValueKind::integer:
        value = std::to_string(settings.*field.integer);
        absent = settings.*field.integer == kAbsentInteger;
        break;
      case SettingsValueKind::real:
        value = realText(settings.*field.real);
        absent = settings.*field.real == kAbsentReal;
        break;
      case SettingsValueKind::text:
        value = settings.*field.text;
        absent = value.empty();
        break;
      case SettingsValueKind::choice:
        value = smoothnessName(settings.*field.choice);
        absent = settings.*field.choice == kSmoothnessNames[0].kind;
        break;
    }
    // Both conditions must hold: a required key is written even when absent, so an empty outTxt
    // still gives the line "outTxt=".
    if (field.optional && absent) continue;
    text += std::string(field.key) + "=" + value + "\n";
  }
  return text;
}

}  // namespace quillmar

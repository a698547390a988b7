/*
 * Turns the text of an ini file into a RunSettings and checks it. loadSettings reads the file into
 * memory within a size bound and hands the text to parseSettings, which collects the section's
 * values in a map and then fills the fields one by one from the table kSettingsFields. Nothing
 * here rejects a bad value while parsing: the caller runs settingsValid on the result before using
 * it.
 */
#include "tools/quillmar/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <map>

#include "settings/problem_size.h"

namespace quillmar {
namespace {

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, so bytes above 127 go through
  // unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips one matching pair only: "a" in quotes gives a, while a lone quote or a mismatched pair
// stays. Blanks inside the quotes survive, because the caller trims before this call.
std::string_view unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

bool knownKey(const std::string& key) {
  return std::any_of(std::begin(kSettingsFields), std::end(kSettingsFields),
                     [&](const SettingsField& known) { return lower(known.key) == key; });
}

// The values of section bp, keyed by lower-case name; the first of a
// repeated key wins, as with the usual profile readers.
std::map<std::string, std::string> sectionValues(std::string_view text, std::ostream* warnings) {
  std::map<std::string, std::string> values;
  // A byte order mark left in place would stand before the first '[' and hide that section header.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  bool inSection = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline leaves the text empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      // For "[bp]" close is 3, so two characters are taken from index 1; without a ']' the rest of
      // the line is the name.
      std::string_view name = line.substr(1, close == std::string_view::npos ? line.npos : close - 1);
      inSection = lower(trim(name)) == kSettingsSection;
      continue;
    }
    std::size_t equals = line.find('=');
    if (!inSection || equals == std::string_view::npos) continue;
    std::string key = lower(trim(line.substr(0, equals)));
    std::string_view raw = line.substr(equals + 1);
    const std::size_t nul = raw.find('\0');
    if (!knownKey(key)) {
      if (warnings)
        *warnings << kSettingsFileName << ": unknown key \"" << key << "\" in section ["
                  << kSettingsSection << "] is ignored\n";
      continue;
    }
    if (nul != std::string_view::npos) {
      // As a C string would: the value ends at the NUL byte.
      raw = raw.substr(0, nul);
      if (warnings)
        *warnings << kSettingsFileName << ": the value of key \"" << key
                  << "\" holds a NUL byte; the value ends there\n";
    }
    std::string_view value = unquote(trim(raw));
    // emplace leaves an existing entry alone, so even an empty first value holds against later
    // ones.
    values.emplace(key, std::string(value));
  }
  return values;
}

}  // namespace

RunSettings parseSettings(std::string_view text, std::ostream* warnings) {
  const auto values = sectionValues(text, warnings);
  RunSettings s;
  for (const SettingsField& field : kSettingsFields) {
    auto it = values.find(lower(field.key));
    // The views point into values, which must outlive this loop.
    readSettingsField(s, field, it == values.end() ? std::string_view() : std::string_view(it->second));
  }
  return s;
}

RunSettings loadSettings() {
  // Without O_NONBLOCK, opening a pipe that has no writer would block here, before fstat can turn
  // it down.
  const int fd = open(kSettingsFileName, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return RunSettings{};
  struct stat info {};
  // Only a regular file is read: a folder or a pipe of that name counts as
  // no settings file, and cannot make the run wait. One past the bound is
  // enough to know that a file (even one still growing) is too large.
  std::string text;
  bool tooLarge = false;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    tooLarge = static_cast<std::uint64_t>(info.st_size) > kSettingsFileMaxBytes;
    if (!tooLarge) {
      text.reserve(static_cast<std::size_t>(info.st_size));
      char chunk[1 << 16];
      // The text can pass the bound by at most one chunk before the loop stops.
      while (text.size() <= kSettingsFileMaxBytes) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
          text.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
      tooLarge = text.size() > kSettingsFileMaxBytes;
    }
  }
  close(fd);
  if (tooLarge) {
    std::cerr << kSettingsFileName << ": larger than " << (kSettingsFileMaxBytes >> 20)
              << " MiB, which no settings file needs; not read\n";
    return RunSettings{};
  }
  return parseSettings(text, &std::cerr);
}

bool settingsValid(const RunSettings& s) {
  return s.iterate != 0 && !s.unknownChoice && problemSizeFault(s.imgW, s.imgH, s.imgLevel).empty();
}

// "a.txt" has five bytes and passes; ".txt" has four and does not.
bool pathGiven(const std::string& path) { return path.size() > 4; }

}  // namespace quillmar

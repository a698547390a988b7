// Any bytes as a settings file: parsing must neither crash nor read outside
// its input, and every value it yields must pass through the checks.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "tools/quillmar/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::ostringstream warnings;
  quillmar::RunSettings settings = quillmar::parseSettings(text, &warnings);
  (void)quillmar::settingsValid(settings);
  (void)quillmar::pathGiven(settings.datacostFile);
  return 0;
}

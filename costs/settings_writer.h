#pragma once
// Writes a Quillmar.ini that runs quillmar on a table made here.
#include <string>

namespace quillmar {

struct ProblemSettings {
  std::string comment;  // one line, written as a ';' comment at the top
  int width = 0;
  int height = 0;
  int labelCount = 0;
  int iterate = 0;
  float c_cost = 0.0f;
  float d_cost = 0.0f;
  std::string costFile = "cost.txt";  // the table named by datacostFile
  std::string boundFile;  // written as boundFile when not empty
};

// The file names written into every settings file: the table next to it and
// the outputs beside them.
inline constexpr const char* kCostFileName = "cost.txt";
inline constexpr const char* kBoundFileName = "bound.txt";
inline constexpr const char* kLabelTextName = "labels.txt";
inline constexpr const char* kLabelImageName = "labels.png";

// The text of the settings file.
std::string settingsText(const ProblemSettings& settings);

// False when the file cannot be written.
bool writeSettingsFile(const std::string& path, const ProblemSettings& settings);

}  // namespace quillmar

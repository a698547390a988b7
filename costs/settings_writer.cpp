#include "costs/settings_writer.h"

#include <charconv>
#include <cstdio>

#include "costs/cost_table_writer.h"
#include "io/pending_file.h"

namespace quillmar {
namespace {

std::string costText(float value) {
  char text[kMaxCostChars];
  return std::string(text, formatCost(text, value));
}

}  // namespace

std::string settingsText(const ProblemSettings& settings) {
  std::string text;
  if (!settings.comment.empty()) text += "; " + settings.comment + "\n";
  text += "[bp]\n";
  text += "imgW=" + std::to_string(settings.width) + "\n";
  text += "imgH=" + std::to_string(settings.height) + "\n";
  text += "imgLevel=" + std::to_string(settings.labelCount) + "\n";
  text += "iterate=" + std::to_string(settings.iterate) + "\n";
  text += "c_cost=" + costText(settings.c_cost) + "\n";
  text += "d_cost=" + costText(settings.d_cost) + "\n";
  text += std::string("datacostFile=") + kCostFileName + "\n";
  text += std::string("outTxt=") + kLabelTextName + "\n";
  text += std::string("outImg=") + kLabelImageName + "\n";
  return text;
}

bool writeSettingsFile(const std::string& path, const ProblemSettings& settings) {
  const std::string text = settingsText(settings);
  PendingFile file;
  if (beginPendingFile(file, path.c_str())) writePendingFile(file, text.data(), text.size());
  return finishPendingFile(file);
}

}  // namespace quillmar

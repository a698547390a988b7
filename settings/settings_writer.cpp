/*
 * Fills the settings record of a generated problem and writes it out as a settings file, with
 * costText spelling the real values.
 */
#include "settings/settings_writer.h"

#include "io/number_text.h"
#include "io/pending_file.h"
#include "settings/settings_table.h"

namespace quillmar {

RunSettings problemSettings(int width, int height, int labelCount) {
  RunSettings settings;
  settings.imgW = width;
  settings.imgH = height;
  settings.imgLevel = labelCount;
  settings.datacostFile = kCostFileName;
  settings.outTxt = kLabelTextName;
  settings.outImg = kLabelImageName;
  return settings;
}

std::string settingsText(const RunSettings& settings, const std::string& comment) {
  return settingsFileText(settings, comment, costText);
}

bool writeSettingsFile(const std::string& path, const RunSettings& settings, const std::string& comment) {
  const std::string text = settingsText(settings, comment);
  PendingFile file;
  // A failed begin skips only the write; finishPendingFile runs either way, and its result alone
  // reaches the caller.
  if (beginPendingFile(file, path.c_str())) writePendingFile(file, text.data(), text.size());
  return finishPendingFile(file);
}

}  // namespace quillmar

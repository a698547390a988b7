#include "costs/settings_writer.h"

#include <charconv>
#include <cstdio>

#include "app/settings_keys.h"
#include "costs/number_text.h"
#include "io/pending_file.h"

namespace quillmar {

std::string settingsText(const ProblemSettings& settings) {
  std::string text;
  if (!settings.comment.empty()) text += "; " + settings.comment + "\n";
  text += std::string("[") + kSettingsSection + "]\n";
  auto line = [&text](const char* key, const std::string& value) { text += std::string(key) + "=" + value + "\n"; };
  line(kKeyImgW, std::to_string(settings.width));
  line(kKeyImgH, std::to_string(settings.height));
  line(kKeyImgLevel, std::to_string(settings.labelCount));
  line(kKeyIterate, std::to_string(settings.iterate));
  line(kKeyCCost, costText(settings.c_cost));
  line(kKeyDCost, costText(settings.d_cost));
  line(kKeyDatacostFile, settings.costFile);
  if (!settings.boundFile.empty()) line(kKeyBoundFile, settings.boundFile);
  line(kKeyOutTxt, kLabelTextName);
  line(kKeyOutImg, kLabelImageName);
  return text;
}

bool writeSettingsFile(const std::string& path, const ProblemSettings& settings) {
  const std::string text = settingsText(settings);
  PendingFile file;
  if (beginPendingFile(file, path.c_str())) writePendingFile(file, text.data(), text.size());
  return finishPendingFile(file);
}

}  // namespace quillmar

/*
 * Turns a ProblemSettings into settings text and writes it through a pending file. The table names
 * come from the caller, while the output names are fixed constants.
 */
#include "costs/settings_writer.h"

#include "costs/number_text.h"
#include "io/pending_file.h"
#include "settings/settings_table.h"

namespace quillmar {

std::string settingsText(const ProblemSettings& settings) {
  RunSettings run;
  run.imgW = settings.width;
  run.imgH = settings.height;
  run.imgLevel = settings.labelCount;
  run.iterate = settings.iterate;
  run.c_cost = settings.c_cost;
  run.d_cost = settings.d_cost;
  run.datacostFile = settings.costFile;
  run.boundFile = settings.boundFile;
  run.outTxt = kLabelTextName;
  run.outImg = kLabelImageName;
  return settingsFileText(run, settings.comment, costText);
}

bool writeSettingsFile(const std::string& path, const ProblemSettings& settings) {
  const std::string text = settingsText(settings);
  PendingFile file;
  // The text is written only if the file could be started, but finishPendingFile runs either way
  // and alone gives the result.
  if (beginPendingFile(file, path.c_str())) writePendingFile(file, text.data(), text.size());
  return finishPendingFile(file);
}

}  // namespace quillmar

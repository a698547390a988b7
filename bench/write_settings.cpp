// Writes the Quillmar.ini of the bench scripts that time whole runs, through
// the reader's own table of keys:
//   write_settings FOLDER W H L SWEEPS TABLE THREADS
// The smoothness constants and output names are fixed: every timed run solves
// the same problem, only the thread count differs.
#include <cstdio>
#include <string>

#include "settings/settings_table.h"

namespace {

// Nine significant digits read back as the same float.
std::string realText(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillmar;
  if (argc != 8) {
    std::fprintf(stderr, "usage: write_settings FOLDER W H L SWEEPS TABLE THREADS\n");
    return 1;
  }
  const std::string path = std::string(argv[1]) + "/" + kSettingsFileName;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    std::fprintf(stderr, "write_settings: cannot create %s\n", path.c_str());
    return 1;
  }
  // The values are read as quillmar reads them, so the file says what the
  // run will take.
  RunSettings settings;
  settings.imgW = profileInteger(argv[2], kAbsentInteger);
  settings.imgH = profileInteger(argv[3], kAbsentInteger);
  settings.imgLevel = profileInteger(argv[4], kAbsentInteger);
  settings.iterate = profileInteger(argv[5], kAbsentInteger);
  settings.c_cost = 2.0f;
  settings.d_cost = 20.0f;
  settings.datacostFile = argv[6];
  settings.outTxt = "labels.txt";
  settings.outImg = "labels.png";
  settings.threads = profileInteger(argv[7], kAbsentInteger);
  const std::string text = settingsFileText(settings, "", realText);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !written) {
    std::fprintf(stderr, "write_settings: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}

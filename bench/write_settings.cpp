// Writes the Quillmar.ini of the bench scripts that time whole runs, with the
// key names the reader knows:
//   write_settings FOLDER W H L SWEEPS TABLE THREADS
// The smoothness constants and output names are fixed: every timed run solves
// the same problem, only the thread count differs.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "app/settings_keys.h"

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
  const std::pair<const char*, const char*> lines[] = {
      {kKeyImgW, argv[2]},        {kKeyImgH, argv[3]},   {kKeyImgLevel, argv[4]},     {kKeyIterate, argv[5]},
      {kKeyCCost, "2"},           {kKeyDCost, "20"},     {kKeyDatacostFile, argv[6]}, {kKeyOutTxt, "labels.txt"},
      {kKeyOutImg, "labels.png"}, {kKeyThreads, argv[7]}};
  std::fprintf(file, "[%s]\n", kSettingsSection);
  for (const auto& [key, value] : lines) std::fprintf(file, "%s=%s\n", key, value);
  if (std::fclose(file) != 0) {
    std::fprintf(stderr, "write_settings: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}

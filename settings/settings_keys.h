#pragma once
// The contract of the settings file in one place: its name, its section, the
// record of its values and what an absent key gives. The keys themselves,
// with how each is read and written, are the table of settings_table.h.
#include <string>

#include "solver/smoothness.h"

namespace quillmar {

inline constexpr const char* kSettingsFileName = "Quillmar.ini";
inline constexpr const char* kSettingsSection = "bp";

// What an absent key (or a missing file) gives: 0 for integers, 0.0 for real
// values, and the empty text for paths.
inline constexpr int kAbsentInteger = 0;
inline constexpr float kAbsentReal = 0.0f;

// The record of the values, with the defaults of absent keys: what quillmar
// reads and what quillmar-costs and the benchmarks write.
struct RunSettings {
  int imgW = kAbsentInteger;
  int imgH = kAbsentInteger;
  int imgLevel = kAbsentInteger;
  int iterate = kAbsentInteger;
  float c_cost = kAbsentReal;
  float d_cost = kAbsentReal;
  std::string datacostFile;
  std::string boundFile;
  std::string outTxt;
  std::string outImg;
  int threads = kAbsentInteger;  // worker threads; 0 means one per core
  // The smoothness function of c_cost and d_cost; an absent key is linear,
  // as every file written before the key existed means.
  SmoothnessKind smoothness = SmoothnessKind::truncatedLinear;
  // Set by the reader when a key holds a value none of its choices names
  // (smoothness=cubic): such a file is invalid.
  bool unknownChoice = false;
};

}  // namespace quillmar

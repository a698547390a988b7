#pragma once
// The contract of the settings file in one place: its name, its section, the
// keys as they are written, and what an absent key gives. The reader
// (app/settings.cpp), the settings writer of quillmar-costs and the
// benchmark's settings writer all spell the file through this header; it has
// no code to link, so including it ties nothing else of app/ in.
#include <string>

namespace quillmar {

inline constexpr const char* kSettingsFileName = "Quillmar.ini";
inline constexpr const char* kSettingsSection = "bp";

// The keys as written. The reader compares names without regard to case.
inline constexpr const char* kKeyImgW = "imgW";
inline constexpr const char* kKeyImgH = "imgH";
inline constexpr const char* kKeyImgLevel = "imgLevel";
inline constexpr const char* kKeyIterate = "iterate";
inline constexpr const char* kKeyCCost = "c_cost";
inline constexpr const char* kKeyDCost = "d_cost";
inline constexpr const char* kKeyDatacostFile = "datacostFile";
inline constexpr const char* kKeyBoundFile = "boundFile";
inline constexpr const char* kKeyOutTxt = "outTxt";
inline constexpr const char* kKeyOutImg = "outImg";
inline constexpr const char* kKeyThreads = "threads";

// Every key of section bp, in the order a settings file lists them; any other
// key is named as unknown.
inline constexpr const char* kSettingsKeys[] = {kKeyImgW,   kKeyImgH,   kKeyImgLevel,     kKeyIterate,
                                                kKeyCCost,  kKeyDCost,  kKeyDatacostFile, kKeyBoundFile,
                                                kKeyOutTxt, kKeyOutImg, kKeyThreads};

// What an absent key (or a missing file) gives: 0 for integers, 0.0 for real
// values, and the empty text for paths.
inline constexpr int kAbsentInteger = 0;
inline constexpr float kAbsentReal = 0.0f;

// The record of the values, with the defaults of absent keys.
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
};

}  // namespace quillmar

#pragma once
// Data costs per pixel and label, computed one image row at a time so that a
// table of any size is written without holding all of it.
#include <vector>

#include "costs/grey_image.h"

namespace quillmar {

struct StereoCostOptions {
  int labelCount = 16;          // label l is disparity l
  float truncate = 20.0f;       // T: grey differences above it cost the same
  float weight = 1.0f;          // S: scale of the whole cost
  bool birchfieldTomasi = false;  // sampling-insensitive dissimilarity instead of |difference|
};

// Every dissimilarity is a whole or half grey level, 0 to 255; it is handled
// doubled, as a code 0..kDoubledLevels - 1.
inline constexpr int kDoubledLevels = 511;

// codes receives width * labelCount doubled dissimilarities for row y:
// pixel x, label l at x * labelCount + l, comparing left(x, y) with
// right(x - l, y). A match left of column 0 uses column 0. left and right
// have equal sizes.
void stereoDissimilarityRow(const GreyImage& left, const GreyImage& right, int y, int labelCount,
                            bool birchfieldTomasi, unsigned short* codes);

// The cost of each code: S * min(code / 2, T).
std::vector<float> stereoCostOfCode(const StereoCostOptions& options);

// costs receives width * labelCount values for row y:
// S * min(dissimilarity(left(x, y), right(x - l, y)), T).
void stereoCostRow(const GreyImage& left, const GreyImage& right, int y, const StereoCostOptions& options,
                   float* costs);

struct RestoreCostOptions {
  int labelCount = 16;       // label l is grey level l * 255 / (labelCount - 1); at least 2
  float truncate = 16384.0f;  // T, in squared grey levels: differences beyond 128 count as outliers
  float weight = 1.0f;         // S
};

// The grey level that label l stands for.
float restoreLevel(int label, int labelCount);

// The cost depends only on the grey value and the label: 256 vectors of
// labelCount values, S * min((grey - level(l))^2, T).
std::vector<float> restoreCostsByGrey(const RestoreCostOptions& options);

// costs receives width * labelCount values for row y, taken from
// costsByGrey (made by restoreCostsByGrey).
void restoreCostRow(const GreyImage& image, int y, const std::vector<float>& costsByGrey, int labelCount,
                    float* costs);

}  // namespace quillmar

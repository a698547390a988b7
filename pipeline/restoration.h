#pragma once
// Restoration of a noisy 8-bit image as a labelling: label l stands for the
// grey level l * 255 / (L - 1). The data cost S * min((g - level)^2, T) ties
// a pixel to its noisy grey g; the smoothness min(c * |a - b|, d) between
// 4-neighbours is a total variation that stops growing at large steps, so
// edges are kept. Every figure follows the noise's standard deviation sigma.
#include <string>
#include <vector>

namespace quillmar {

struct RestoreCostOptions {
  int labelCount = 16;        // label l is grey level l * 255 / (labelCount - 1); at least 2
  float truncate = 16384.0f;  // T, in squared grey levels: differences beyond 128 count as outliers
  float weight = 1.0f;        // S
};

// The grey level that label l stands for.
float restoreLevel(int label, int labelCount);

// The cost depends only on the grey value and the label: 256 vectors of
// labelCount values, S * min((grey - level(l))^2, T).
std::vector<float> restoreCostsByGrey(const RestoreCostOptions& options);

// The energy that suits noise of standard deviation sigma (grey levels) and
// the sweeps that solve it. With s = max(sigma, 1):
//   slope per grey level  lambda = S * kRestoreSlope * s^kRestoreSlopePower
//   c_cost = lambda * 255 / (L - 1)            (one label step)
//   d_cost = lambda * kRestoreJump * s         (steps beyond kRestoreJump * s cost the same)
//   T      = (kRestoreTruncate * s)^2          (unless the caller gives T)
// The slope grows faster than sigma: heavier noise needs smoothing that
// outweighs more of it.
struct RestoreEnergy {
  RestoreCostOptions costs;
  float c_cost = 0.0f;
  float d_cost = 0.0f;
  int iterations = 0;  // sweeps per grid level
};

inline constexpr float kRestoreSlope = 0.7f;
inline constexpr float kRestoreSlopePower = 1.25f;
inline constexpr float kRestoreJump = 6.0f;
inline constexpr float kRestoreTruncate = 8.0f;
inline constexpr int kRestoreSweeps = 5;

// weight and truncate above 0 are the caller's own and kept; 0 takes S = 1
// and T from sigma.
RestoreEnergy restoreEnergy(double sigma, int labelCount, float weight = 0.0f, float truncate = 0.0f);

// The formula above in one paragraph, for --help and the README.
std::string restoreEnergyText();

// The grey value that a pixel's beliefs (data cost plus received messages,
// labelCount values) stand for: the mean of the levels weighted by
// exp(-(belief - least) / temperature), over the labels whose belief is
// within a few temperatures of the least. A temperature of 0 gives the
// level of the least belief (the highest such label on a tie).
float beliefMean(const float* beliefs, int labelCount, float temperature);

}  // namespace quillmar

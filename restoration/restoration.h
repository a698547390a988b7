#pragma once
// Restoration of a noisy 8-bit image as a labelling: label l stands for the
// grey level l * 255 / (L - 1). The data cost S * min((g - level)^2, T) ties
// a pixel to its noisy grey g; the smoothness min(c * |a - b|, d) between
// 4-neighbours is a total variation that stops growing at large steps, so
// edges are kept. Every figure follows the noise's standard deviation sigma.
#include <cstdint>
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
// Chosen on skimage's camera, coins, astronaut and moon, Middlebury's left
// views and synthetic textures and ramps, for sigma 5 to 50. The best
// slope grows faster than sigma (about as s^1.25) and slower than the
// s^2 of a maximum a posteriori reading of the prior. A jump of 6 s did as
// well as none; T of (8 s)^2 as well as 255^2, while (3 s)^2 lost up to
// 2 dB at sigma 10: Gaussian noise has no outliers. The 10 sweeps let a
// flat area settle on one level.
struct RestoreEnergy {
  RestoreCostOptions costs;
  float c_cost = 0.0f;
  float d_cost = 0.0f;
  int iterations = 0;  // sweeps per grid level
};

inline constexpr float kRestoreSlope = 0.56f;
inline constexpr float kRestoreSlopePower = 1.25f;
inline constexpr float kRestoreJump = 6.0f;
inline constexpr float kRestoreTruncate = 8.0f;
inline constexpr int kRestoreSweeps = 10;

// weight and truncate above 0 are the caller's own and kept; 0 takes S = 1
// and T from sigma. smoothing scales c_cost and d_cost.
RestoreEnergy restoreEnergy(double sigma, int labelCount, float weight = 0.0f, float truncate = 0.0f,
                            float smoothing = 1.0f);

// The formula above in one sentence, for --help and the README.
std::string restoreEnergyText();

// The grey value that a pixel's beliefs (data cost plus received messages,
// labelCount values) stand for: the mean of the levels weighted by
// exp(-(belief - least) / temperature), over the labels whose belief is
// within a few temperatures of the least. A temperature of 0 gives the
// level of the least belief (the highest such label on a tie).
float beliefMean(const float* beliefs, int labelCount, float temperature);
// The same for beliefs over a band of a labelling's labels: count labels
// from firstLabel on, of labelCount in all (the grey value is that of the
// band's mean label in the whole labelling). A band of every label gives
// beliefMean's bits.
float bandBeliefMean(const float* beliefs, int count, int firstLabel, int labelCount, float temperature);

// Denoising solves every image twice (see denoise in quillmar/denoise.h):
// a quick first pass at pilotLabels(sigma) labels and kPilotSweeps sweeps
// gives the edges, then the final pass smooths with the edges weakened.
inline constexpr int kPilotSweeps = 2;

// Labels of the first pass: steps of about sigma, between 16 and 32.
// Coarser steps read as edges and as fine-scale variation, which at sigma
// 5 left moon 0.5 dB behind.
int pilotLabels(double sigma);
// The final pass's sweeps per grid level: kFineNoiseSweeps for noise below
// kFineNoiseSigma (an image's, a colour channel's), kDenoiseSweeps from
// there. From 5 to 20 the result changed by under 0.01 dB; 4 instead of 5
// lost 0.01 dB on average at sigma 50 and nothing below; 3 lost nothing at
// sigma 5 (where the labels are finest and dearest) but 0.01 to 0.04 dB
// from sigma 10 on.
inline constexpr int kDenoiseSweeps = 4;
inline constexpr int kFineNoiseSweeps = 3;
inline constexpr double kFineNoiseSigma = 8.0;
int denoiseSweeps(double sigma);
// The final pass's smoothing against restoreEnergy's: with the edges
// protected, flat parts take more.
inline constexpr float kBoundedSmoothing = 1.25f;

// Labels of the final pass: steps of at most a quarter sigma, between 64
// and 128 (coarser steps left moon at sigma 10 and 20 up to 0.7 dB behind;
// 256 instead of 128 at sigma 5 gained 0.01 dB on average at twice the
// time).
int denoiseLabels(double sigma);
inline constexpr int kMaxDenoiseLabels = 128;

// The boundary strengths of the final pass from the first pass's result
// (w x h greys): a pixel's largest step to a 4-neighbour, from 0 at
// 0.3 s to 0.5 at 1.8 s (s = max(sigma, 1)).
std::vector<float> restoreEdgeBounds(const std::vector<std::uint8_t>& pilot, int w, int h, double sigma);

// Smooth images (little fine-scale variation left after the first pass,
// such as skimage's moon) want stronger smoothing than the formula's: the
// factor (60 / g)^0.75, between 1 and 2, where g is the mean squared step
// between 4-neighbours of the first pass's result. Natural photographs
// have g of 60 to 300 at sigma 5 to 50, moon 15 to 25.
float smoothImageFactor(const std::vector<std::uint8_t>& pilot, int w, int h);

// The temperature of beliefMean for the final pass: 2.7 S s^1.5. Lower,
// staircases of the truncated-linear prior stayed (0.5 dB at sigma 5);
// higher, the mean blurred at sigma 30 and 50.
float denoiseTemperature(double sigma, float weight);

}  // namespace quillmar

/*
 * Derives the settings of a restoration energy from the noise level, tabulates its data cost per
 * grey value, and turns a pixel's beliefs back into a grey value. The table and the mean both go
 * through restoreLevel, so they agree on what a label stands for. restoreEnergy leaves its
 * data-cost settings in the form that restoreCostsByGrey takes.
 */
#include "pipeline/restoration.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace quillmar {
namespace {

// Tuning hook: QM_<name> overrides a constant while the figures are chosen.
float tuned(const char* name, float value) {
  const char* text = std::getenv(name);
  // A variable that is set replaces the constant even when its text is no number, which atof reads
  // as 0.
  return text ? static_cast<float>(std::atof(text)) : value;
}

// Weights below exp(-kBeliefReach) are left out of the mean.
constexpr float kBeliefReach = 12.0f;

}  // namespace

float restoreLevel(int label, int labelCount) {
  return static_cast<float>(label) * 255.0f / static_cast<float>(labelCount - 1);
}

std::vector<float> restoreCostsByGrey(const RestoreCostOptions& options) {
  const int L = options.labelCount;
  std::vector<float> costsByGrey(static_cast<std::size_t>(256) * L);
  for (int grey = 0; grey < 256; ++grey) {
    for (int l = 0; l < L; ++l) {
      const float difference = static_cast<float>(grey) - restoreLevel(l, L);
      // With 16 labels, weight 1 and truncate 16384, grey 100 costs 15 * 15 = 225 at label 5
      // (level 85); at label 15 (level 255) the square 24025 is cut to 16384.
      costsByGrey[static_cast<std::size_t>(grey) * L + l] =
          options.weight * std::min(difference * difference, options.truncate);
    }
  }
  return costsByGrey;
}

RestoreEnergy restoreEnergy(double sigma, int labelCount, float weight, float truncate) {
  const float s = static_cast<float>(std::max(sigma, 1.0));
  RestoreEnergy energy;
  energy.costs.labelCount = labelCount;
  energy.costs.weight = weight > 0.0f ? weight : 1.0f;
  const float reach = tuned("QM_TRUNC", kRestoreTruncate) * s;
  energy.costs.truncate = truncate > 0.0f ? truncate : reach * reach;
  // Lambda carries the weight as the data cost does, so the weight scales both terms alike. With
  // sigma 16, weight 1 and 16 labels, lambda is 0.7 * 32 = 22.4, c_cost 380.8 and d_cost 2150.4.
  const float lambda = energy.costs.weight * tuned("QM_SLOPE", kRestoreSlope) *
                       std::pow(s, tuned("QM_POWER", kRestoreSlopePower));
  energy.c_cost = lambda * 255.0f / static_cast<float>(labelCount - 1);
  energy.d_cost = lambda * tuned("QM_JUMP", kRestoreJump) * s;
  energy.iterations = static_cast<int>(tuned("QM_ITER", kRestoreSweeps));
  return energy;
}

std::string restoreEnergyText() {
  std::ostringstream text;
  text << "with s = max(sigma, 1) grey levels: data cost S * min((grey - level)^2, T), T = (" << kRestoreTruncate
       << " s)^2; smoothness min(c |a - b|, d) per 4-neighbour pair, slope per grey level lambda = S * "
       << kRestoreSlope << " * s^" << kRestoreSlopePower << ", c = lambda * 255 / (L - 1), d = lambda * "
       << kRestoreJump << " s; " << kRestoreSweeps << " sweeps per grid level";
  return text.str();
}

float beliefMean(const float* beliefs, int labelCount, float temperature) {
  int best = 0;
  float least = beliefs[0];
  for (int l = 1; l < labelCount; ++l) {
    if (!(beliefs[l] > least)) {
      least = beliefs[l];
      best = l;
    }
  }
  if (!(temperature > 0.0f)) return restoreLevel(best, labelCount);
  // Beliefs are far from flat around their least: the weights beyond a few
  // temperatures on either side are negligible, so the scan stops there.
  const float limit = least + kBeliefReach * temperature;
  double weighted = 0.0, total = 0.0;
  for (int step : {-1, 1}) {
    // Only the downward walk visits the best label, so its weight of 1 counts once and keeps total
    // above 0. Each walk ends at its first belief above the limit: a second dip further out adds
    // nothing.
    for (int l = step < 0 ? best : best + 1; l >= 0 && l < labelCount && beliefs[l] <= limit; l += step) {
      const double weight = std::exp(static_cast<double>(least - beliefs[l]) / temperature);
      weighted += weight * restoreLevel(l, labelCount);
      total += weight;
    }
  }
  return static_cast<float>(weighted / total);
}

}  // namespace quillmar

/*
 * Turns a noise level into the settings of a labelling energy (data costs, smoothness, label
 * counts, sweeps, temperature) and turns a pixel's beliefs over the labels back into a grey value.
 * Labels and greys are tied by one linear scale, so the costs and the final mean must use the same
 * label count. Two further functions measure neighbour differences in a pilot image to set edge
 * bounds and a smoothing factor. Results depend on the arguments and constants alone.
 */
#include "restoration/restoration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace quillmar {
namespace {

// Weights below exp(-kBeliefReach) are left out of the mean.
constexpr float kBeliefReach = 12.0f;

}  // namespace

// Needs at least 2 labels, since one would divide by zero. The level is not rounded: of 64 labels,
// label 1 is about 4.05.
float restoreLevel(int label, int labelCount) {
  return static_cast<float>(label) * 255.0f / static_cast<float>(labelCount - 1);
}

// Row grey holds L costs from index grey * L. With weight 1, truncate 100 and 256 labels, grey 10
// against label 30 costs 100, not 400.
std::vector<float> restoreCostsByGrey(const RestoreCostOptions& options) {
  const int L = options.labelCount;
  std::vector<float> costsByGrey(static_cast<std::size_t>(256) * L);
  for (int grey = 0; grey < 256; ++grey) {
    for (int l = 0; l < L; ++l) {
      const float difference = static_cast<float>(grey) - restoreLevel(l, L);
      costsByGrey[static_cast<std::size_t>(grey) * L + l] =
          options.weight * std::min(difference * difference, options.truncate);
    }
  }
  return costsByGrey;
}

// The weight scales the data cost and, through lambda, the smoothness too, so it leaves their
// balance unchanged.
RestoreEnergy restoreEnergy(double sigma, int labelCount, float weight, float truncate, float smoothing) {
  const float s = static_cast<float>(std::max(sigma, 1.0));
  RestoreEnergy energy;
  energy.costs.labelCount = labelCount;
  energy.costs.weight = weight > 0.0f ? weight : 1.0f;
  const float reach = kRestoreTruncate * s;
  energy.costs.truncate = truncate > 0.0f ? truncate : reach * reach;
  const float lambda = energy.costs.weight * kRestoreSlope * std::pow(s, kRestoreSlopePower) * smoothing;
  // Slope per label step, so a jump costs the same in grey levels at any label count: 52 labels
  // lie 5 greys apart and give c = 5 lambda.
  energy.c_cost = lambda * 255.0f / static_cast<float>(labelCount - 1);
  energy.d_cost = lambda * kRestoreJump * s;
  energy.iterations = kRestoreSweeps;
  return energy;
}

// Reads the constants restoreEnergy uses, but the formulas are written out here, so a change to
// them there must be repeated.
std::string restoreEnergyText() {
  std::ostringstream text;
  text << "with s = max(sigma, 1): data cost S * min((grey - level)^2, T), T = (" << kRestoreTruncate
       << " s)^2 unless given; smoothness min(c |a - b|, d) between 4-neighbours with lambda = " << kRestoreSlope
       << " S s^" << kRestoreSlopePower << " per grey level, c = lambda * 255 / (L - 1), d = " << kRestoreJump
       << " s lambda; " << kRestoreSweeps << " sweeps per grid level";
  return text.str();
}

float beliefMean(const float* beliefs, int labelCount, float temperature) {
  return bandBeliefMean(beliefs, labelCount, 0, labelCount, temperature);
}

// Needs count of at least 1; beliefs[0] belongs to firstLabel of the full labelling.
float bandBeliefMean(const float* beliefs, int count, int firstLabel, int labelCount, float temperature) {
  // The least in eight independent runs (a minimum does not depend on the
  // order), then the highest label that holds it: the label a scan that
  // takes every belief not above the least so far ends on.
  float runs[8];
  for (int r = 0; r < 8; ++r) runs[r] = beliefs[0];
  // With 20 beliefs the blocks take 1 to 8 and 9 to 16, and the tail 17 to 19.
  int l = 1;
  for (; l + 8 <= count; l += 8)
    for (int r = 0; r < 8; ++r) runs[r] = beliefs[l + r] < runs[r] ? beliefs[l + r] : runs[r];
  for (; l < count; ++l) runs[0] = beliefs[l] < runs[0] ? beliefs[l] : runs[0];
  float least = runs[0];
  for (int r = 1; r < 8; ++r) least = runs[r] < least ? runs[r] : least;
  int best = count - 1;
  while (best > 0 && !(beliefs[best] <= least)) --best;
  // The negated test also catches NaN, and keeps zero from the division below.
  if (!(temperature > 0.0f)) return restoreLevel(firstLabel + best, labelCount);
  // Beliefs are far from flat around their least: the weights beyond a few
  // temperatures on either side are negligible, so the scan stops there.
  const float limit = least + kBeliefReach * temperature;
  const float coldness = 1.0f / temperature;
  float weighted = 0.0f, total = 0.0f;
  // The downward pass includes best, whose weight is 1, so total is never zero. Each pass stops at
  // the first belief above the limit: for 30, 0, 30, 1 at temperature 2 the limit is 24, and the
  // last label is left out.
  for (int step : {-1, 1}) {
    for (int l = step < 0 ? best : best + 1; l >= 0 && l < count && beliefs[l] <= limit; l += step) {
      const float weight = std::exp((least - beliefs[l]) * coldness);
      weighted += weight * static_cast<float>(l);
      total += weight;
    }
  }
  // Adding 0 keeps the bits: a band that starts at label 0 gives the whole
  // labelling's value.
  return (static_cast<float>(firstLabel) + weighted / total) * 255.0f / static_cast<float>(labelCount - 1);
}

// Labels a quarter of sigma apart, plus one for the end: sigma 10 gives 102 + 1 = 103.
int denoiseLabels(double sigma) {
  const double step = 0.25 * std::max(sigma, 1.0);
  return static_cast<int>(std::clamp(std::ceil(255.0 / step) + 1.0, 64.0, static_cast<double>(kMaxDenoiseLabels)));
}

int denoiseSweeps(double sigma) { return sigma < kFineNoiseSigma ? kFineNoiseSweeps : kDenoiseSweeps; }

// Labels a whole sigma apart, within 16 to 32: sigma 10 gives 27.
int pilotLabels(double sigma) {
  return static_cast<int>(std::clamp(std::ceil(255.0 / std::max(sigma, 1.0)) + 1.0, 16.0, 32.0));
}

// The largest difference to a 4-neighbour, ramped from 0 to 0.5. At sigma 10 a step of 3 or less
// gives 0, 10 about 0.23, and 18 or more 0.5.
std::vector<float> restoreEdgeBounds(const std::vector<std::uint8_t>& pilot, int w, int h, double sigma) {
  const float s = static_cast<float>(std::max(sigma, 1.0));
  const float flat = 0.3f * s, span = 1.5f * s, strongest = 0.5f;
  std::vector<float> bounds(pilot.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      const int here = pilot[i];
      int step = 0;
      if (x > 0) step = std::max(step, std::abs(here - pilot[i - 1]));
      if (x + 1 < w) step = std::max(step, std::abs(here - pilot[i + 1]));
      if (y > 0) step = std::max(step, std::abs(here - pilot[i - w]));
      if (y + 1 < h) step = std::max(step, std::abs(here - pilot[i + w]));
      bounds[i] = strongest * std::clamp((static_cast<float>(step) - flat) / span, 0.0f, 1.0f);
    }
  }
  return bounds;
}

// Falls as the mean squared neighbour step grows: 60 or more gives 1, 30 about 1.68, and below
// about 23.8 it stays at 2, as for a single pixel.
float smoothImageFactor(const std::vector<std::uint8_t>& pilot, int w, int h) {
  double sum = 0.0;
  std::int64_t steps = 0;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = pilot.data() + static_cast<std::size_t>(y) * w;
    for (int x = 0; x + 1 < w; ++x) {
      const double d = row[x + 1] - row[x];
      sum += d * d;
    }
    steps += w - 1;
    if (y + 1 < h) {
      for (int x = 0; x < w; ++x) {
        const double d = row[x + w] - row[x];
        sum += d * d;
      }
      steps += w;
    }
  }
  const double meanStep = steps > 0 ? sum / static_cast<double>(steps) : 0.0;
  return static_cast<float>(std::clamp(std::pow(60.0 / std::max(meanStep, 1.0), 0.75), 1.0, 2.0));
}

// Scales with the weight as the energy does, zero again meaning 1, so belief differences over
// temperature do not depend on it. Sigma 4 at weight 1 gives 2.68 * 8 = 21.44.
float denoiseTemperature(double sigma, float weight) {
  const float s = static_cast<float>(std::max(sigma, 1.0));
  return 2.68f * (weight > 0.0f ? weight : 1.0f) * s * std::sqrt(s);
}

}  // namespace quillmar

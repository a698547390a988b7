#pragma once
// Data costs per pixel and label, computed one image row at a time so that a
// table of any size is written without holding all of it.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "imaging/images.h"

namespace quillmar {

// The stereo costs, one entry each in the table of stereoCosts() below,
// which gives their names and defaults. The library's public StereoCost
// names the same kinds by the same values (library/stereo.cpp checks that
// at compile time, so a kind added here must be added there too).
enum class StereoCostKind {
  adCensus,            // colour difference blended with a census comparison
  absoluteDifference,  // grey difference alone (or Birchfield-Tomasi's)
};
inline constexpr int kStereoCostKinds = 2;

// Defaults of the blended cost, chosen on Middlebury's Tsukuba, Venus and
// Teddy and on the synthetic scenes.
// Across the three pairs the results change by a few tenths of a percent
// for truncations of 10 to 20 and census truncations of 24 to 48; a window
// of 7 beat 5 on Teddy and Venus.
inline constexpr float kAdCensusTruncate = 12.0f;
inline constexpr int kAdCensusWindow = 7;
inline constexpr float kAdCensusShare = 0.5f;
inline constexpr int kAdCensusBitsTruncate = 32;
// The disparity command's truncation of the blended cost. Its largest cost,
// S * T, also scales the census term and the smoothness, so a higher T
// leaves the colour difference a smaller share of every cost: outdoors
// (KITTI 2012) the two cameras' gains differ and large regions carry
// little texture, and T = 48 cut the bad pixels (D1) of four street pairs
// from 6.1 to 4.5 % while keeping the Middlebury pairs' within a tenth
// (bench/README.md, "Indoors and outdoors").
inline constexpr float kDisparityAdCensusTruncate = 48.0f;
// The plain difference's truncation.
inline constexpr float kDifferenceTruncate = 20.0f;

// The largest disparity a label may stand for (the PFM and the pictures
// hold disparities up to it), and the census windows there are.
inline constexpr int kLargestDisparity = 65535;
inline constexpr int kCensusWindows[] = {3, 5, 7};

struct StereoCostOptions {
  int labelCount = 16;     // label l is disparity minDisparity + l
  int minDisparity = 0;
  StereoCostKind kind = StereoCostKind::adCensus;
  float truncate = kAdCensusTruncate;  // T: differences above it cost the same; the largest cost is S * T
  float weight = 1.0f;                 // S: scale of the whole cost
  bool birchfieldTomasi = false;       // plain difference only: sampling-insensitive dissimilarity
  int censusWindow = kAdCensusWindow;  // odd side of the census window, 3 to 7
  float censusShare = kAdCensusShare;  // share of the census term in the blend, 0 to 1
  int censusTruncate = kAdCensusBitsTruncate;  // differing census bits above it cost the same
  // Blended cost only: pixels whose views disagree (hidden or matching
  // outside the right image) lean towards the background beside them
  // instead of being matched (see occlusion_prior.h).
  bool occlusionPrior = true;
};

// What is wrong with the cost options, as a sentence naming the field as
// the public StereoOptions does ("minDisparity must be 0 to 65535, not -1",
// with labels for labelCount); empty when nothing is. quillmar-costs and
// the library refuse options by it.
std::string validate(const StereoCostOptions& options);

// The plain difference handles every dissimilarity as a whole or half grey
// level, 0 to 255, doubled: a code 0..kDoubledLevels - 1.
inline constexpr int kDoubledLevels = 511;

// codes receives width * labelCount doubled dissimilarities for row y:
// pixel x, label l at x * labelCount + l, comparing left(x, y) with
// right(x - minDisparity - l, y). A match left of column 0 uses column 0.
// left and right have equal sizes.
void stereoDissimilarityRow(const GreyImage& left, const GreyImage& right, int y, int labelCount,
                            int minDisparity, bool birchfieldTomasi, unsigned short* codes);

// The census signature of every pixel: bit i is set when the i-th pixel of
// the window (row by row, centre left out, coordinates clamped to the
// image) is darker than the centre.
std::vector<std::uint64_t> censusSignatures(const GreyImage& image, int window);
// The same into signatures, whose buffer is reused.
void censusSignatures(const GreyImage& image, int window, std::vector<std::uint64_t>& signatures);

// Everything the cost of a pair needs, made once: the views and, for the
// blended cost, their census signatures and the cost of every code.
struct StereoMatcher {
  StereoCostOptions options;
  StereoView left;
  StereoView right;
  std::vector<std::uint64_t> leftCensus;
  std::vector<std::uint64_t> rightCensus;
  std::vector<float> costOfCode;
  // With the occlusion prior: per pixel the background label it leans to,
  // -1 where it keeps its matching costs; the prior's cost of being k labels
  // from the background is costOfCode[priorCode + k].
  std::vector<int> background;
  int priorCode = 0;
};

// left and right have equal sizes.
StereoMatcher makeStereoMatcher(const StereoView& left, const StereoView& right, const StereoCostOptions& options);
// The same made in matcher, whose buffers (the views' copies, the
// signatures) are reused: a caller matching many pairs keeps one.
void remakeStereoMatcher(StereoMatcher& matcher, const StereoView& left, const StereoView& right,
                         const StereoCostOptions& options);

// codes receives width * labelCount indices into matcher.costOfCode for row
// y, laid out as stereoDissimilarityRow's (a match left of column 0 uses
// column 0: a fixed cost for such matches instead drew the disparity of
// objects at the left edge over the background beside them on random-dot
// scenes, and did worse on Venus). For the blended cost a code is
// (sum of the channels' absolute differences) * (bits + 1) + differing
// census bits; the cost of a code is
// S * ((1 - share) * min(sum / 3, T) + share * (T / Tc) * min(bits, Tc))
// for a colour pair (sum / 1 for grey), so both terms reach S * T. With the
// occlusion prior a pixel that leans to background label b instead has the
// codes of S * T * share * min(|l - b|, knee) / knee.
void stereoCodesRow(const StereoMatcher& matcher, int y, unsigned short* codes);

// The smoothness that suits a cost, in proportion to its largest data cost
// S * T: c_cost = slope * S * T and d_cost = jump * S * T, over sweeps
// iterations (stereo/disparity.h turns them into the solver's values).
struct SmoothnessShares {
  float slope;
  float jump;
  int sweeps;
};

// Everything that differs between the stereo costs, one record per kind: a
// new cost is one more StereoCostKind, one more entry in kStereoCosts
// (matching_cost.cpp) and the two functions that make its codes.
struct StereoCostEntry {
  StereoCostKind kind;
  const char* name;            // as quillmar-costs' --cost names it
  float truncate;              // T by default
  float disparityTruncate;     // T by default in the disparity command
  SmoothnessShares stereo;     // of a table that quillmar solves
  SmoothnessShares disparity;  // of the disparity command, which checks and fills the solved maps
  // Makes matcher.costOfCode, and whatever codesRow needs, for matcher.options.
  void (*prepare)(StereoMatcher& matcher);
  // The codes of row y, as stereoCodesRow gives them.
  void (*codesRow)(const StereoMatcher& matcher, int y, unsigned short* codes);
};

// Every stereo cost, the default (StereoCostOptions' kind) first.
std::span<const StereoCostEntry> stereoCosts();

// The entry of kind: the one place that tells the costs apart.
const StereoCostEntry& stereoCost(StereoCostKind kind);

// The mirrored pair's matcher (the right view as a left one whose matches
// lie to the left), made from the pair's own: the same cost of every code,
// and each view's census signatures mirrored along the rows. A mirrored
// image's signature holds the same bits in another order, the same for
// every pixel, so the counts of differing bits, and with them all codes,
// are those of the mirrored images' own signatures. Without the occlusion
// prior's leanings (the matcher of a view without them).
StereoMatcher mirroredMatcher(const StereoMatcher& matcher);
// The same from a matcher that is done with: its images and signatures are
// mirrored where they lie.
StereoMatcher mirroredMatcher(StereoMatcher&& matcher);

// The whole cost volume, (y * width + x) * labelCount + l, as the solver
// takes it.
std::vector<float> stereoCostVolume(const StereoMatcher& matcher);

// The largest cost any pixel can have: S * T.
float largestStereoCost(const StereoCostOptions& options);

}  // namespace quillmar

#pragma once
// Disparities below a pixel: the solver picks whole labels, and the shape
// of the beliefs (or costs) around the winner says where between its
// neighbours the minimum lies.
#include <cstdint>
#include <vector>

namespace quillmar {

enum class SubpixelFit {
  parabola,     // through the three values: right for costs that grow with the square of the shift
  equiangular,  // two lines of opposite slope: right for costs that grow with the shift itself
};

struct SubpixelOptions {
  SubpixelFit fit = SubpixelFit::equiangular;
  // Side of the square over which a pixel's refined value is averaged with
  // the confirmed neighbours within `tolerance` of it: single fits are
  // noisy, a surface's disparity changes smoothly. 1 leaves them alone.
  int window = 9;
  float tolerance = 1.0f;
  // The average stays within `slack` of the span between the pixel's whole
  // disparity and the mean whole disparity of those neighbours, so a patch
  // one label off moves towards its surroundings, not away from them;
  // negative: only the half pixel around the whole disparity bounds it.
  float slack = 0.3f;
  // An average that moves less than `keep` from the whole disparity keeps
  // the whole disparity: so small an offset is within the fit's own bias
  // (Tsukuba, whose truth is whole pixels, fitted its background a fifth of
  // a pixel off, and most offsets that took a pixel one label off past one
  // pixel of error were under 0.05), and the whole label is what the
  // evidence supports. 0.2 took Tsukuba's bad pixels (> 1) of the refined
  // map from 4.5 to 2.4 % and cost the slanted planes little; from 0.25 on,
  // offsets of a quarter pixel that slanted planes need were lost.
  // 0 keeps every average.
  float keep = 0.2f;
  // The same for the values the fill gives the unconfirmed pixels (the
  // disparity map applies it after its fill): a guess copied from the
  // neighbours or continued along their line is weaker evidence than a
  // pixel's own fit, so it keeps its fraction only farther from the whole
  // disparity.
  float keepFilled = 0.4f;
  // Where the confirmed whole disparities in a pixel's window span at
  // least `edgeSpan` labels (a depth edge, not a slant's one-label steps),
  // the average stays between the whole disparity and the pixel's own fit:
  // the neighbours across the edge pulled confirmed pixels a fifth to half
  // a pixel towards the other surface (Tsukuba's and Teddy's object
  // outlines), and past one pixel of error where the label was one off.
  // 0 averages the same everywhere.
  int edgeSpan = 2;
  // A pixel's matching window beside another surface along its row holds
  // part of that surface, whose texture pulls its fit towards it: the
  // background just left of a hidden run before a nearer surface leaned
  // towards the nearer one (Venus's strip labelled 4 on a truth of 3.1,
  // its fits rising from 3.6 to 4.3 towards the edge; Tsukuba's background
  // labelled 6 beside a box at 8), and an outline's pixel beside a surface
  // two labels or more behind it leaned back. Within `edgeReach` columns
  // of a hidden run before a nearer surface a refined value that leans
  // towards it keeps its whole disparity, as does a filled value that
  // rises towards the nearer surface at its hole's right end (its line
  // continued the leaning fits). 0 leaves every value.
  int edgeReach = 4;
  // The nearer surface past a hidden run: the larger of its first two
  // confirmed values lies more than `edgeJump` above the pixel's whole
  // disparity. A slant's step between two labels, where the check also
  // leaves a pixel unconfirmed, lies about half a pixel above, and its
  // values rise rightly (0.6 took too many of a slanted plane's quarter
  // pixels; 0.75 left half of Venus's strip).
  float edgeJump = 0.65f;
  // Within `outlineReach` columns of a confirmed pixel two labels or more
  // behind (in front of) it, a confirmed value that falls (rises) keeps its
  // whole disparity: the outline's staircase of fattened labels beside a
  // box reaches 5 columns past it (Tsukuba's background labelled 6 two
  // columns right of a run labelled 7, itself right of the box at 8).
  int outlineReach = 6;
};

// Where the smallest value of the curve through (-1, before), (0, at),
// (1, after) lies, in -0.5..0.5; 0 when `at` is not below both sides or
// either side is missing (1e32 or more).
float subpixelOffset(float before, float at, float after, SubpixelFit fit);

// Refined disparities of a width x height map (row-major): around holds 3
// values per pixel (at disparity - 1, disparity, disparity + 1; smaller is
// better). Only confirmed pixels are refined, each to within half a pixel
// of its whole disparity (and options.slack), and not at all where the
// average moves less than options.keep; beside a depth edge (see
// SubpixelOptions::edgeSpan) no farther than the pixel's own fit; the
// others keep their values.
// The average over the neighbours runs on AVX2 where
// platform/instruction_sets.h allows it, else one pixel at a time (the
// reference it is tested against); both give the same bits.
std::vector<float> refineDisparities(const std::vector<int>& disparity, const std::vector<std::uint8_t>& confirmed,
                                     const std::vector<float>& around, int width, int height,
                                     const SubpixelOptions& options);
// The same into refined, with fitted for the single fits: buffers reused.
void refineDisparities(const std::vector<int>& disparity, const std::vector<std::uint8_t>& confirmed,
                       const std::vector<float>& around, int width, int height, const SubpixelOptions& options,
                       std::vector<float>& fitted, std::vector<float>& refined);

// One row of a refined map, after its fill: whole holds the refined values
// rounded (the whole map), confirmed the check's flags; each value that
// leans towards another surface along the row, or away from a slant's
// step, keeps its whole disparity (see SubpixelOptions::edgeReach), with
// reach = options.edgeReach:
// - a confirmed value above its whole disparity, at most reach columns
//   left of an unconfirmed run the larger of whose first two confirmed
//   values past it lies more than options.edgeJump above that whole
//   disparity;
// - an unconfirmed value above it past which the same holds;
// - a confirmed value below (above) it with a confirmed pixel two whole
//   disparities or more below (above) within options.outlineReach columns
//   either side;
// - any value below (above) it within two columns of a confirmed pixel
//   one whole disparity above (below), the columns between at its own;
// - an unconfirmed value below (above) it whose whole disparity already
//   lies below (above) those of the confirmed pixels either side of its
//   run.
// The values compared are those the row came with. Nothing with a reach
// of 0.
void keepWholeBesideOtherSurfaces(const int* whole, const std::uint8_t* confirmed, int width,
                                  const SubpixelOptions& options, float* refined);

// The 3 values per pixel that refineDisparities takes, from a cost volume
// ((y * width + x) * labels + l, label l is disparity minDisparity + l)
// summed over the window x window square around each pixel (clipped at the
// image's edges); 1e32 beyond the label range.
std::vector<float> costsAroundDisparities(const std::vector<float>& volume, int width, int height, int labels,
                                          int minDisparity, const std::vector<int>& disparity, int window);

}  // namespace quillmar

#pragma once
// Random-dot stereo pairs of piecewise-planar scenes with exact ground truth.
#include <cstdint>
#include <vector>

#include "costs/grey_image.h"

namespace quillmar {

// A small, fully specified generator (splitmix64), so that a seed gives the
// same scene with every compiler and standard library.
struct SplitMix64 {
  std::uint64_t state = 0;
};
std::uint64_t nextRandom(SplitMix64& generator);
// Uniform in [low, high).
double nextUniform(SplitMix64& generator, double low, double high);

// A plane seen from the left camera: disparity(x, y) = base + slopeX * x +
// slopeY * y on the rectangle [left, right) x [top, bottom) of the left
// image. The background covers the whole image.
struct ScenePlane {
  double base = 0.0;
  double slopeX = 0.0;
  double slopeY = 0.0;
  double left = 0.0, right = 0.0, top = 0.0, bottom = 0.0;
  std::uint64_t textureSeed = 0;

  double disparity(double x, double y) const { return base + slopeX * x + slopeY * y; }
};

struct StereoScene {
  int width = 0;
  int height = 0;
  std::vector<ScenePlane> planes;  // where planes overlap, the larger disparity is in front
};

// The scene that `synthetic` draws: a slanted background plane and, in front
// of it, two fronto-parallel rectangles, placed from the seed. Disparities
// lie in 1 .. labelCount - 1 (0.5 .. 1 for two labels); labelCount is at
// least 2 and the width at least kSceneWidthPerLabel * (labelCount - 1).
inline constexpr int kSceneWidthPerLabel = 4;
StereoScene makeSyntheticScene(int width, int height, int labelCount, std::uint64_t seed);

struct RenderedPair {
  GreyImage left;
  GreyImage right;
  // Left-view disparity of every pixel; negative where the left pixel is
  // hidden in the right view or its match falls outside the right image.
  std::vector<double> disparity;
};

// Every plane carries its own random-dot texture, fixed on the plane, so the
// right view shows each surface point with the grey value the left view
// gives it (linearly interpolated between dots on slanted planes).
RenderedPair renderScene(const StereoScene& scene);

// The integer scale of the ground-truth image for labelCount labels: the
// largest that keeps disparity labelCount - 1 within 8 bits.
int truthScale(int labelCount);

// Middlebury-style ground truth: round(disparity * scale), 0 where unknown.
GreyImage truthImage(const RenderedPair& pair, int scale);

}  // namespace quillmar

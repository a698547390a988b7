#pragma once
// Random-dot stereo pairs of piecewise-planar scenes with exact ground truth.
#include <cstdint>
#include <string>
#include <vector>

#include "io/grey_image.h"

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
  // The texture's grey is 128 + contrast * (dot - 128); its dots lie
  // dotSize pixels apart (blended between them when above 1), so a plane
  // may be anything from sharp random dots to almost flat grey.
  double contrast = 1.0;
  double dotSize = 1.0;

  double disparity(double x, double y) const { return base + slopeX * x + slopeY * y; }
};

struct StereoScene {
  int width = 0;
  int height = 0;
  std::vector<ScenePlane> planes;  // where planes overlap, the larger disparity is in front
  // Sensor noise: every pixel of each view moves by up to +-noise grey
  // levels, independently in the two views.
  double noise = 0.0;
  std::uint64_t noiseSeed = 0;
  // The right camera's gain: its grey values are the texture's times this
  // (before the noise), as two cameras exposed differently give.
  double rightGain = 1.0;
  // Ground truth also where the right view does not see the pixel (hidden,
  // or its match outside the image), as a benchmark's whole-image figures
  // count them.
  bool truthEverywhere = false;
};

// The scene that `synthetic` draws: a slanted background plane and, in front
// of it, two fronto-parallel rectangles, placed from the seed. Disparities
// lie in 1 .. labelCount - 1 (0.5 .. 1 for two labels); labelCount is at
// least 2 and the width at least kSceneWidthPerLabel * (labelCount - 1).
inline constexpr int kSceneWidthPerLabel = 4;
StereoScene makeSyntheticScene(int width, int height, int labelCount, std::uint64_t seed);

// Scenes that test what random dots on boxes do not, by name:
//   boxes       the scene above
//   untextured  a large, nearly flat grey box and a flat strip of the wall
//   slanted     planes slanted along and across the rows
//   thin        bars of 2 to 6 pixels in front of the wall
//   border      a near plane across the left border, whose band without a
//               match in the right view is as wide as the largest disparity
//   gain        the boxes of the default scene's kind on a receding wall,
//               with the right view a fifth darker (a gain of 0.8)
//   ground      a street: a ground plane from the horizon at two fifths of
//               the height to the nearest disparity at the bottom (spanning
//               nine tenths of the range), a far wall above it and a box
//               standing on it
// All but boxes have blurred texture and sensor noise. Disparities lie in
// 1 .. labelCount - 1 as for boxes, and their truth covers every pixel;
// false for an unknown name.
bool makeNamedScene(const std::string& name, int width, int height, int labelCount, std::uint64_t seed,
                    StereoScene& scene);
// The names makeNamedScene knows, in the order above.
std::vector<std::string> sceneNames();

struct RenderedPair {
  GreyImage left;
  GreyImage right;
  // Left-view disparity of every pixel; negative where the left pixel is
  // hidden in the right view or its match falls outside the right image
  // (unless the scene keeps truth everywhere).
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

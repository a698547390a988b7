#include "costs/synthetic_scene.h"

#include <algorithm>
#include <cmath>

namespace quillmar {
namespace {

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The grey value of the texture dot at column u of row y of one plane.
double dot(std::uint64_t textureSeed, std::int64_t u, int y) {
  const std::uint64_t key = textureSeed ^ mix(static_cast<std::uint64_t>(u) * 0x9e3779b97f4a7c15ULL +
                                              static_cast<std::uint64_t>(y));
  return static_cast<double>(mix(key) >> 56);
}

double texture(const ScenePlane& plane, double u, int y) {
  const double column = std::floor(u);
  const double fraction = u - column;
  const auto u0 = static_cast<std::int64_t>(column);
  const double a = dot(plane.textureSeed, u0, y);
  if (fraction == 0.0) return a;
  return a + (dot(plane.textureSeed, u0 + 1, y) - a) * fraction;
}

bool covers(const ScenePlane& plane, double x, int y) {
  return x >= plane.left && x < plane.right && y >= plane.top && y < plane.bottom;
}

// The left-image column where the plane shows the point that the right
// image sees at column xr: x - disparity(x, y) = xr.
double leftColumnOf(const ScenePlane& plane, double xr, int y) {
  return (xr + plane.base + plane.slopeY * y) / (1.0 - plane.slopeX);
}

// The plane nearest the camera at left pixel (x, y), or -1.
int frontPlaneLeft(const StereoScene& scene, double x, int y) {
  int front = -1;
  double best = -1e300;
  for (int i = 0; i < static_cast<int>(scene.planes.size()); ++i) {
    const ScenePlane& plane = scene.planes[i];
    if (covers(plane, x, y) && plane.disparity(x, y) > best) {
      best = plane.disparity(x, y);
      front = i;
    }
  }
  return front;
}

// The plane nearest the camera at right column xr of row y, or -1.
int frontPlaneRight(const StereoScene& scene, double xr, int y) {
  int front = -1;
  double best = -1e300;
  for (int i = 0; i < static_cast<int>(scene.planes.size()); ++i) {
    const ScenePlane& plane = scene.planes[i];
    const double x = leftColumnOf(plane, xr, y);
    if (covers(plane, x, y) && plane.disparity(x, y) > best) {
      best = plane.disparity(x, y);
      front = i;
    }
  }
  return front;
}

std::uint8_t toGrey(double value) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

}  // namespace

std::uint64_t nextRandom(SplitMix64& generator) {
  generator.state += 0x9e3779b97f4a7c15ULL;
  return mix(generator.state);
}

double nextUniform(SplitMix64& generator, double low, double high) {
  const double unit = static_cast<double>(nextRandom(generator) >> 11) * 0x1.0p-53;
  return low + (high - low) * unit;
}

StereoScene makeSyntheticScene(int width, int height, int labelCount, std::uint64_t seed) {
  SplitMix64 generator{seed};
  StereoScene scene;
  scene.width = width;
  scene.height = height;
  const double top = labelCount - 1;  // largest disparity

  // The background: a plane receding towards the top of the image, as a
  // floor or a wall seen at an angle, with a little horizontal slant.
  ScenePlane background;
  // At least one pixel of disparity where the labels allow it; half a
  // pixel with two labels, so the slant stays below the single disparity 1.
  const double lowest = std::min(1.0, 0.5 * top);
  const double nearBottom = std::max(lowest, 0.4 * top);
  const double nearTop = std::max(lowest, 0.15 * top);
  background.slopeY = (nearBottom - nearTop) / std::max(1, height - 1);
  background.slopeX = nextUniform(generator, -0.05, 0.05) * top / std::max(1, width - 1);
  background.base = nearTop - std::min(0.0, background.slopeX * (width - 1));
  background.left = -1e9;
  background.right = 1e9;
  background.top = 0;
  background.bottom = height;
  background.textureSeed = nextRandom(generator);
  scene.planes.push_back(background);

  // Two boxes in front, at whole disparities, the nearer one at the largest.
  const double boxDisparity[2] = {std::max(1.0, std::round(0.65 * top)), top};
  const double boxWidth[2] = {0.4 * width, 0.25 * width};
  const double boxHeight[2] = {0.4 * height, 0.5 * height};
  for (int i = 0; i < 2; ++i) {
    ScenePlane box;
    box.base = boxDisparity[i];
    const double w = std::round(boxWidth[i]);
    const double h = std::round(boxHeight[i]);
    box.left = std::round(nextUniform(generator, 0.1 * width, std::max(0.1 * width, 0.95 * width - w)));
    box.top = std::round(nextUniform(generator, 0.05 * height, std::max(0.05 * height, 0.95 * height - h)));
    box.right = box.left + w;
    box.bottom = box.top + h;
    box.textureSeed = nextRandom(generator);
    scene.planes.push_back(box);
  }
  return scene;
}

RenderedPair renderScene(const StereoScene& scene) {
  const int w = scene.width;
  const int h = scene.height;
  RenderedPair pair;
  pair.left = makeGreyImage(w, h);
  pair.right = makeGreyImage(w, h);
  pair.disparity.assign(static_cast<std::size_t>(w) * h, -1.0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      const int inLeft = frontPlaneLeft(scene, x, y);
      if (inLeft >= 0) {
        const ScenePlane& plane = scene.planes[inLeft];
        pair.left.pixels[i] = toGrey(texture(plane, x, y));
        const double d = plane.disparity(x, y);
        const double match = x - d;
        // Known only where the right camera sees the same surface point.
        if (match >= 0.0 && frontPlaneRight(scene, match, y) == inLeft) pair.disparity[i] = d;
      }
      const int inRight = frontPlaneRight(scene, x, y);
      if (inRight >= 0) {
        const ScenePlane& plane = scene.planes[inRight];
        pair.right.pixels[i] = toGrey(texture(plane, leftColumnOf(plane, x, y), y));
      }
    }
  }
  return pair;
}

int truthScale(int labelCount) { return std::max(1, 255 / (labelCount - 1)); }

GreyImage truthImage(const RenderedPair& pair, int scale) {
  GreyImage truth = makeGreyImage(pair.left.width, pair.left.height);
  for (std::size_t i = 0; i < pair.disparity.size(); ++i) {
    const double d = pair.disparity[i];
    if (d < 0.0) continue;
    truth.pixels[i] = static_cast<std::uint8_t>(std::clamp(std::lround(d * scale), 1L, 255L));
  }
  return truth;
}

}  // namespace quillmar

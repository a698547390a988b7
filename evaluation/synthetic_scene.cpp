#include "evaluation/synthetic_scene.h"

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

double blurredTexture(const ScenePlane& plane, double u, int y) {
  const double s = u / plane.dotSize, t = y / plane.dotSize;
  const double s0 = std::floor(s), t0 = std::floor(t);
  const double fs = s - s0, ft = t - t0;
  const auto i = static_cast<std::int64_t>(s0);
  const auto j = static_cast<int>(t0);
  const double top = dot(plane.textureSeed, i, j) * (1.0 - fs) + dot(plane.textureSeed, i + 1, j) * fs;
  const double bottom = dot(plane.textureSeed, i, j + 1) * (1.0 - fs) + dot(plane.textureSeed, i + 1, j + 1) * fs;
  return top * (1.0 - ft) + bottom * ft;
}

double texture(const ScenePlane& plane, double u, int y) {
  if (plane.dotSize != 1.0 || plane.contrast != 1.0) {
    const double value = plane.dotSize == 1.0 ? dot(plane.textureSeed, static_cast<std::int64_t>(std::floor(u)), y)
                                              : blurredTexture(plane, u, y);
    return 128.0 + plane.contrast * (value - 128.0);
  }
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

// Noise of one pixel of one view, uniform in [-amplitude, amplitude].
double noiseAt(const StereoScene& scene, int view, int x, int y) {
  if (scene.noise == 0.0) return 0.0;
  const std::uint64_t key = mix(scene.noiseSeed ^ mix((static_cast<std::uint64_t>(view) << 40) ^
                                                      (static_cast<std::uint64_t>(y) << 20) ^
                                                      static_cast<std::uint64_t>(x)));
  return scene.noise * (static_cast<double>(key >> 11) * 0x1.0p-52 - 1.0);
}

ScenePlane wall(double base, double slopeX, double slopeY, std::uint64_t seed) {
  ScenePlane plane;
  plane.base = base;
  plane.slopeX = slopeX;
  plane.slopeY = slopeY;
  plane.left = -1e9;
  plane.right = 1e9;
  plane.top = -1e9;
  plane.bottom = 1e9;
  plane.textureSeed = seed;
  return plane;
}

ScenePlane box(double base, double left, double top, double width, double height, std::uint64_t seed) {
  ScenePlane plane = wall(base, 0.0, 0.0, seed);
  plane.left = std::round(left);
  plane.top = std::round(top);
  plane.right = plane.left + std::round(width);
  plane.bottom = plane.top + std::round(height);
  return plane;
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

std::vector<std::string> sceneNames() {
  return {"boxes", "untextured", "slanted", "thin", "border", "gain", "ground"};
}

bool makeNamedScene(const std::string& name, int width, int height, int labelCount, std::uint64_t seed,
                    StereoScene& scene) {
  if (name == "boxes") {
    scene = makeSyntheticScene(width, height, labelCount, seed);
    return true;
  }
  SplitMix64 generator{seed};
  const double top = labelCount - 1;
  const double W = width, H = height;
  const double lowest = std::min(1.0, 0.5 * top);
  const auto at = [&](double fraction) { return std::max(lowest, fraction * top); };
  const auto jitter = [&](double spread) { return nextUniform(generator, -spread, spread); };
  scene = StereoScene{};
  scene.width = width;
  scene.height = height;
  scene.noise = 2.0;
  scene.truthEverywhere = true;
  scene.noiseSeed = nextRandom(generator);
  // A wall receding towards the top, as the default scene's background.
  const double wallTop = at(0.15), wallBottom = at(0.35);
  scene.planes.push_back(wall(wallTop, 0.0, (wallBottom - wallTop) / std::max(1.0, H - 1), nextRandom(generator)));
  if (name == "untextured") {
    // Almost flat grey: a box of a third of the image and the wall's top.
    ScenePlane flat = box(at(0.6), W * (0.35 + jitter(0.05)), H * (0.3 + jitter(0.05)), 0.4 * W, 0.45 * H,
                          nextRandom(generator));
    flat.contrast = 0.02;
    scene.planes.push_back(flat);
    // The wall's own surface, untextured over its top fifth.
    ScenePlane band = scene.planes.front();
    band.base += 1e-6;
    band.bottom = std::round(0.2 * H);
    band.textureSeed = nextRandom(generator);
    band.contrast = 0.03;
    scene.planes.push_back(band);
    scene.planes.push_back(box(at(0.9), W * (0.08 + jitter(0.03)), H * (0.55 + jitter(0.05)), 0.18 * W, 0.3 * H,
                               nextRandom(generator)));
  } else if (name == "slanted") {
    // Slants of up to a fifth of the range across the image, both ways.
    ScenePlane a = box(0.0, W * (0.1 + jitter(0.03)), H * 0.1, 0.4 * W, 0.5 * H, nextRandom(generator));
    a.slopeX = 0.25 * top / W;
    a.slopeY = 0.1 * top / H;
    a.base = at(0.55) - a.slopeX * a.left - a.slopeY * a.top;
    scene.planes.push_back(a);
    ScenePlane b = box(0.0, W * (0.55 + jitter(0.03)), H * (0.35 + jitter(0.05)), 0.35 * W, 0.55 * H,
                       nextRandom(generator));
    b.slopeX = -0.2 * top / W;
    b.slopeY = 0.15 * top / H;
    b.base = at(0.9) - b.slopeX * b.left - b.slopeY * b.top;
    scene.planes.push_back(b);
    scene.planes.front().slopeX = 0.1 * top / W;
  } else if (name == "thin") {
    // Vertical bars 2 to 6 pixels wide at several depths, and a horizontal one.
    const double widths[] = {2, 3, 4, 6, 3};
    const double depths[] = {0.9, 0.6, 0.75, 0.95, 0.5};
    for (int i = 0; i < 5; ++i) {
      const double x = W * (0.12 + 0.17 * i) + jitter(0.02 * W);
      scene.planes.push_back(box(std::round(at(depths[i])), x, H * 0.1, widths[i], H * 0.8, nextRandom(generator)));
    }
    scene.planes.push_back(box(std::round(at(0.8)), W * 0.1, H * (0.6 + jitter(0.05)), W * 0.8, 4,
                               nextRandom(generator)));
  } else if (name == "border") {
    // A near slanted plane across the left border and a box in the middle.
    ScenePlane nearPlane = box(0.0, -1e9, H * 0.05, 1e9 + W * (0.35 + jitter(0.03)), H * 0.9, nextRandom(generator));
    nearPlane.slopeX = -0.1 * top / W;
    nearPlane.base = top;
    scene.planes.push_back(nearPlane);
    scene.planes.push_back(box(at(0.55), W * (0.55 + jitter(0.05)), H * (0.2 + jitter(0.05)), 0.25 * W, 0.4 * H,
                               nextRandom(generator)));
  } else if (name == "gain") {
    // Three boxes at different depths; the right camera a fifth darker.
    const double depths[] = {0.5, 0.7, 0.9};
    for (int i = 0; i < 3; ++i) {
      scene.planes.push_back(box(at(depths[i]), W * (0.08 + 0.3 * i + jitter(0.03)), H * (0.2 + jitter(0.1)),
                                 0.22 * W, 0.45 * H, nextRandom(generator)));
    }
    scene.rightGain = 0.8;
  } else if (name == "ground") {
    // The wall far away and level; the ground rises from just in front of
    // it at the horizon to nine tenths of the range at the bottom row.
    ScenePlane& far = scene.planes.front();
    far.base = lowest;
    far.slopeY = 0.0;
    const double horizon = std::round(0.4 * H);
    ScenePlane ground = box(0.0, -1e9, horizon, 2e9, H, nextRandom(generator));
    const double nearest = at(0.95);
    ground.slopeY = (nearest - lowest) / std::max(1.0, H - 1 - horizon);
    ground.base = lowest + 1e-6 - ground.slopeY * horizon;
    ground.contrast = 0.1;  // asphalt: faint texture
    scene.planes.push_back(ground);
    // A box standing on the ground, as deep as the ground where it stands.
    const double foot = std::round(H * (0.7 + jitter(0.05)));
    const double height = 0.3 * H;
    scene.planes.push_back(box(std::round(ground.disparity(0.0, foot) + 1.0), W * (0.4 + jitter(0.1)),
                               foot - height, 0.15 * W, height, nextRandom(generator)));
  } else {
    return false;
  }
  for (std::size_t i = 0; i < scene.planes.size(); ++i) scene.planes[i].dotSize = 1.7;
  return true;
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
        pair.left.pixels[i] = toGrey(texture(plane, x, y) + noiseAt(scene, 0, x, y));
        const double d = plane.disparity(x, y);
        const double match = x - d;
        // Known only where the right camera sees the same surface point.
        if (scene.truthEverywhere || (match >= 0.0 && frontPlaneRight(scene, match, y) == inLeft)) {
          pair.disparity[i] = d;
        }
      }
      const int inRight = frontPlaneRight(scene, x, y);
      if (inRight >= 0) {
        const ScenePlane& plane = scene.planes[inRight];
        pair.right.pixels[i] =
            toGrey(scene.rightGain * texture(plane, leftColumnOf(plane, x, y), y) + noiseAt(scene, 1, x, y));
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

#pragma once
// A colour stereo pair with known disparity for the stereo pipeline's tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "io/colour_image.h"
#include "evaluation/synthetic_scene.h"
#include "imaging/images.h"
#include "tests/support/run_tool.h"

namespace quillmar::testing {

// ---------------------------------------------------------------------------
// A colour scene with known disparity: a background at disparity 2 and a
// square in front at disparity 6, each surface carrying its own random
// colours. Colour is drawn per 2 x 2 block so that the census window sees
// structure, and the two surfaces differ in brightness so that the
// square's outline is a strong colour edge.

struct ColourPair {
  int width = 72, height = 48;
  ColourImage left, right;
  std::vector<int> disparity;  // left view
  std::vector<int> rightDisparity;
};

inline constexpr int kSquareLeft = 28, kSquareRight = 52, kSquareTop = 14, kSquareBottom = 34;
inline constexpr int kBackground = 2, kFront = 6;

inline ColourImage blankColour(int w, int h) {
  ColourImage image;
  image.width = w;
  image.height = h;
  image.channels = 3;
  image.pixels.assign(static_cast<std::size_t>(w) * h * 3, 0);
  return image;
}

// The colour of surface point u (in right-view columns) on row y.
inline void surfaceColour(bool front, int u, int y, std::uint8_t* bgr) {
  const std::uint64_t key = (static_cast<std::uint64_t>(front) << 40) ^
                            (static_cast<std::uint64_t>(u + 1000) / 2 * 7919) ^
                            (static_cast<std::uint64_t>(y) / 2 << 20);
  SplitMix64 generator{key};
  for (int c = 0; c < 3; ++c) {
    const int spread = static_cast<int>(nextRandom(generator) >> 60);  // 0..15
    bgr[c] = static_cast<std::uint8_t>(front ? 170 + 2 * spread : 30 + 2 * spread);
  }
}

inline bool inSquare(int x, int y) { return x >= kSquareLeft && x < kSquareRight && y >= kSquareTop && y < kSquareBottom; }

inline ColourPair makeColourPair() {
  ColourPair pair;
  const int w = pair.width, h = pair.height;
  pair.left = blankColour(w, h);
  pair.right = blankColour(w, h);
  pair.disparity.assign(static_cast<std::size_t>(w) * h, kBackground);
  pair.rightDisparity.assign(static_cast<std::size_t>(w) * h, kBackground);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool front = inSquare(x, y);
      const int d = front ? kFront : kBackground;
      pair.disparity[static_cast<std::size_t>(y) * w + x] = d;
      surfaceColour(front, x - d, y, pair.left.pixels.data() + (static_cast<std::size_t>(y) * w + x) * 3);
      // The right view at column x shows the square where the square,
      // moved by its disparity, covers it.
      const bool frontRight = inSquare(x + kFront, y);
      const int dr = frontRight ? kFront : kBackground;
      pair.rightDisparity[static_cast<std::size_t>(y) * w + x] = dr;
      surfaceColour(frontRight, x, y, pair.right.pixels.data() + (static_cast<std::size_t>(y) * w + x) * 3);
    }
  }
  return pair;
}

inline void writePair(const WorkFolder& folder, const ColourPair& pair) {
  ASSERT_TRUE(writeColourImage((folder / "left.png").string(), pair.left));
  ASSERT_TRUE(writeColourImage((folder / "right.png").string(), pair.right));
}

inline StereoView viewOfColour(const ColourImage& colour, const std::string& path) {
  StereoView view;
  EXPECT_TRUE(readStereoView(path, view));
  EXPECT_EQ(view.colour.pixels, colour.pixels);
  return view;
}

// The pair written as left.png and right.png in folder and read back as the
// tools read their views.
struct WrittenViews {
  StereoView left;
  StereoView right;
};

inline WrittenViews writeAndReadViews(const WorkFolder& folder, const ColourPair& pair) {
  writePair(folder, pair);
  return WrittenViews{viewOfColour(pair.left, (folder / "left.png").string()),
                      viewOfColour(pair.right, (folder / "right.png").string())};
}

}  // namespace quillmar::testing

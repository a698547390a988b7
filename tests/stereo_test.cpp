// quillmar-costs' stereo beyond the plain difference: the blended colour and
// census cost, boundary tables from edges, the disparity command with its
// files, render, and score's error map, thresholds and warnings. Small
// synthetic scenes only. The left-right check and the filling of what it
// rejects are in occlusion_fill_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "costs/colour_image.h"
#include "costs/disparity_picture.h"
#include "costs/disparity_score.h"
#include "pipeline/disparity.h"
#include "pipeline/edge_bounds.h"
#include "pipeline/matching_cost.h"
#include "pipeline/occlusion_fill.h"
#include "pipeline/occlusion_prior.h"
#include "costs/synthetic_scene.h"
#include "tests/costs_tool.h"
#include "tests/run_tool.h"

namespace quillmar::testing {
namespace {

// A parse failure is reported with EXPECT_ and not ASSERT_, because a fatal assertion cannot be
// used in a function that returns a value. The test therefore goes on with whatever the grid then
// holds, and a caller that indexes by row and column should check width and height first.
std::vector<int> readLabels(const WorkFolder& folder, const std::string& name, int& width, int& height) {
  LabelGrid grid;
  std::string error;
  EXPECT_TRUE(parseLabelText(folder.read(name), grid, error)) << name << ": " << error;
  width = grid.width;
  height = grid.height;
  return grid.labels;
}

// IMREAD_UNCHANGED keeps the channel count and depth of the file, so the tests can tell a grey
// picture from a colour one by its type. The default mode would turn both into three channels.
// Colour pixels come back blue first.
cv::Mat readMatrix(const WorkFolder& folder, const std::string& name) {
  return cv::imread((folder / name).string(), cv::IMREAD_UNCHANGED);
}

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

constexpr int kSquareLeft = 28, kSquareRight = 52, kSquareTop = 14, kSquareBottom = 34;
constexpr int kBackground = 2, kFront = 6;

ColourImage blankColour(int w, int h) {
  ColourImage image;
  image.width = w;
  image.height = h;
  image.channels = 3;
  image.pixels.assign(static_cast<std::size_t>(w) * h * 3, 0);
  return image;
}

// The colour of surface point u (in right-view columns) on row y.
void surfaceColour(bool front, int u, int y, std::uint8_t* bgr) {
  const std::uint64_t key = (static_cast<std::uint64_t>(front) << 40) ^
                            (static_cast<std::uint64_t>(u + 1000) / 2 * 7919) ^
                            (static_cast<std::uint64_t>(y) / 2 << 20);
  SplitMix64 generator{key};
  for (int c = 0; c < 3; ++c) {
    const int spread = static_cast<int>(nextRandom(generator) >> 60);  // 0..15
    bgr[c] = static_cast<std::uint8_t>(front ? 170 + 2 * spread : 30 + 2 * spread);
  }
}

bool inSquare(int x, int y) { return x >= kSquareLeft && x < kSquareRight && y >= kSquareTop && y < kSquareBottom; }

ColourPair makeColourPair() {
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

void writePair(const WorkFolder& folder, const ColourPair& pair) {
  ASSERT_TRUE(writeColourImage((folder / "left.png").string(), pair.left));
  ASSERT_TRUE(writeColourImage((folder / "right.png").string(), pair.right));
}

StereoView viewOfColour(const ColourImage& colour, const std::string& path) {
  StereoView view;
  EXPECT_TRUE(readStereoView(path, view));
  EXPECT_EQ(view.colour.pixels, colour.pixels);
  return view;
}

// ---------------------------------------------------------------------------
// The blended cost.

TEST(CensusSignature, OneBitPerWindowPixelDarkerThanTheCentre) {
  // 3 x 3 window around (1, 1): bits in row order without the centre.
  GreyImage image = makeGreyImage(3, 3);
  const std::uint8_t values[] = {10, 50, 90,  //
                                 40, 50, 60,  //
                                 50, 20, 51};
  std::memcpy(image.pixels.data(), values, sizeof values);
  const std::vector<std::uint64_t> signatures = censusSignatures(image, 3);
  // Darker than 50: 10 (bit 0), 40 (bit 3), 20 (bit 6); 50 itself is not.
  EXPECT_EQ(signatures[4], (1u << 0) | (1u << 3) | (1u << 6));
  // At the corner (0, 0) the window is clamped: its neighbours outside the
  // image repeat the edge, and 10 is the darkest, so no bit is set.
  EXPECT_EQ(signatures[0], 0u);
  // The window of 7 has 48 bits, all of them used for a bright centre.
  GreyImage spot = makeGreyImage(9, 9);
  spot.pixels[4 * 9 + 4] = 200;
  EXPECT_EQ(censusSignatures(spot, 7)[4 * 9 + 4], (std::uint64_t{1} << 48) - 1);
}

// A colour pair's difference is the mean over the channels; the census part
// counts differing bits; both reach S * T at their truncations.
TEST(AdCensusCost, BlendOfColourDifferenceAndCensusBits) {
  StereoCostOptions options;
  options.truncate = 20.0f;
  options.censusShare = 0.25f;
  options.censusTruncate = 10;
  options.weight = 2.0f;
  options.censusWindow = 5;  // 24 bits
  options.labelCount = 2;
  ColourImage colour = blankColour(1, 1);
  StereoView view{colour, makeGreyImage(1, 1)};
  const StereoMatcher matcher = makeStereoMatcher(view, view, options);
  const int bits = 25;  // codes per difference sum
  auto cost = [&](int sum, int differing) {
    return matcher.costOfCode[static_cast<std::size_t>(sum) * bits + differing];
  };
  EXPECT_EQ(cost(0, 0), 0.0f);
  EXPECT_FLOAT_EQ(cost(6, 0), 2.0f * 0.75f * 2.0f);         // mean difference 2
  EXPECT_FLOAT_EQ(cost(0, 4), 2.0f * 0.25f * 2.0f * 4.0f);  // 20 / 10 per bit
  EXPECT_FLOAT_EQ(cost(765, 24), 2.0f * 20.0f);             // both truncated: S * T
  EXPECT_FLOAT_EQ(cost(90, 0), 2.0f * 0.75f * 20.0f);       // mean 30, truncated at 20
  EXPECT_EQ(largestStereoCost(options), 40.0f);
}

TEST(AdCensusCost, TrueDisparityIsFreeInsideEachSurfaceAndOffsetsFollowTheMinimum) {
  WorkFolder folder;
  const ColourPair pair = makeColourPair();
  writePair(folder, pair);
  const StereoView left = viewOfColour(pair.left, (folder / "left.png").string());
  const StereoView right = viewOfColour(pair.right, (folder / "right.png").string());
  StereoCostOptions options;
  options.labelCount = 8;
  const std::vector<float> volume = stereoCostVolume(makeStereoMatcher(left, right, options));
  const int w = pair.width, r = options.censusWindow / 2;
  int checked = 0, cheapest = 0;
  for (int y = r; y < pair.height - r; ++y) {
    for (int x = kFront + r + 1; x < w - r; ++x) {
      // Away from the square's outline the whole census window moves as one.
      bool nearOutline = false;
      for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r - kFront; dx <= r + kFront; ++dx) {
          const int xx = x + dx, yy = y + dy;
          if (xx >= 0 && xx < w && yy >= 0 && yy < pair.height && inSquare(xx, yy) != inSquare(x, y))
            nearOutline = true;
        }
      }
      if (nearOutline) continue;
      const float* costs = volume.data() + (static_cast<std::size_t>(y) * w + x) * 8;
      const int d = pair.disparity[static_cast<std::size_t>(y) * w + x];
      ++checked;
      EXPECT_EQ(costs[d], 0.0f) << x << ", " << y;
      if (std::min_element(costs, costs + 8) - costs == d) ++cheapest;
    }
  }
  ASSERT_GT(checked, 1000);
  // Random colours tie with the true match now and then (measured 97 %
  // cheapest, the rest tied).
  EXPECT_GT(cheapest, checked * 95 / 100);

  // With --min-disparity 2, label l is disparity 2 + l.
  options.minDisparity = 2;
  options.labelCount = 6;
  const std::vector<float> shifted = stereoCostVolume(makeStereoMatcher(left, right, options));
  for (int y = 0; y < pair.height; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int l = 0; l < 6; ++l) {
        ASSERT_EQ(shifted[(static_cast<std::size_t>(y) * w + x) * 6 + l],
                  volume[(static_cast<std::size_t>(y) * w + x) * 8 + l + 2]);
      }
    }
  }
}

// Grey pairs keep matching on the grey value; a colour that the grey value
// hides is told apart only in colour.
TEST(AdCensusCost, ColourTellsApartWhatGreyCannot) {
  // Two colours of nearly the same grey: blue-ish and red-ish.
  ColourImage left = blankColour(2, 1), right = blankColour(2, 1);
  const std::uint8_t reddish[] = {60, 90, 200}, bluish[] = {200, 134, 60};
  std::memcpy(left.pixels.data() + 3, reddish, 3);
  std::memcpy(right.pixels.data(), reddish, 3);
  std::memcpy(right.pixels.data() + 3, bluish, 3);
  std::memcpy(left.pixels.data(), bluish, 3);
  WorkFolder folder;
  ASSERT_TRUE(writeColourImage((folder / "l.png").string(), left));
  ASSERT_TRUE(writeColourImage((folder / "r.png").string(), right));
  StereoView l, r;
  ASSERT_TRUE(readStereoView((folder / "l.png").string(), l));
  ASSERT_TRUE(readStereoView((folder / "r.png").string(), r));
  ASSERT_LE(std::abs(l.grey.pixels[0] - l.grey.pixels[1]), 1) << "the two colours look alike in grey";
  StereoCostOptions options;
  options.labelCount = 2;
  options.truncate = 20.0f;
  options.censusWindow = 3;
  options.censusShare = 0.0f;  // the difference term alone
  const std::vector<float> colour = stereoCostVolume(makeStereoMatcher(l, r, options));
  const std::vector<float> grey = stereoCostVolume(makeStereoMatcher(viewOf(l.grey), viewOf(r.grey), options));
  // Pixel 1 (reddish) against right 1 (bluish) at disparity 0, right 0 (reddish) at 1.
  EXPECT_EQ(colour[2 + 1], 0.0f);
  EXPECT_EQ(colour[2 + 0], 20.0f) << "mean channel difference 108, truncated";
  EXPECT_LE(grey[2 + 0], 1.0f);
}

// ---------------------------------------------------------------------------
// The occlusion prior: pixels the two views do not confirm lean towards the
// background beside them.

TEST(WindowWinners, CheapestLabelOfTheCostsSummedOverTheWindow) {
  // 3 x 1 pixels, 2 labels. The middle pixel alone prefers label 1, its
  // neighbours prefer label 0 by more.
  const std::vector<float> volume = {0, 5,  //
                                     3, 2,  //
                                     0, 5};
  struct Case {
    int radius;
    std::vector<int> winners;
  };
  auto rowsOf = [](const std::vector<float>& costs, std::size_t rowCells) {
    return [&costs, rowCells](int y, float* row) {
      std::copy_n(costs.begin() + static_cast<std::ptrdiff_t>(rowCells * y), rowCells, row);
    };
  };
  for (const Case& c : {Case{0, {0, 1, 0}}, Case{1, {0, 0, 0}}}) {
    EXPECT_EQ(windowWinners(rowsOf(volume, 6), 3, 1, 2, c.radius), c.winners) << "radius " << c.radius;
  }
  // Clipped at the edges and summed down the columns as well: in a 2 x 2
  // image with radius 1 every pixel sees all four.
  const std::vector<float> square = {1, 0, 1, 0, 1, 0, 0, 9};
  EXPECT_EQ(windowWinners(rowsOf(square, 4), 2, 2, 2, 1), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(windowWinners(rowsOf(square, 4), 2, 2, 2, 0), (std::vector<int>{1, 1, 1, 0}));
  // A column taller than the window: rows are read once each, in turn, and
  // the window moves down over them (label 1 wins from the second row on).
  const std::vector<float> column = {0, 1, 0, 1, 5, 0, 5, 0, 5, 0};
  std::vector<int> read;
  const auto readingRows = [&](int y, float* row) {
    read.push_back(y);
    rowsOf(column, 2)(y, row);
  };
  EXPECT_EQ(windowWinners(readingRows, 1, 5, 2, 1), (std::vector<int>{0, 1, 1, 1, 1}));
  EXPECT_EQ(read, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(OcclusionPrior, HiddenAndOutsidePixelsLeanToTheBackgroundOthersKeepTheirCosts) {
  WorkFolder folder;
  const ColourPair pair = makeColourPair();
  writePair(folder, pair);
  const StereoView left = viewOfColour(pair.left, (folder / "left.png").string());
  const StereoView right = viewOfColour(pair.right, (folder / "right.png").string());
  StereoCostOptions options;
  options.labelCount = 8;
  const std::vector<float> leaning = stereoCostVolume(makeStereoMatcher(left, right, options));
  options.occlusionPrior = false;
  const std::vector<float> matched = stereoCostVolume(makeStereoMatcher(left, right, options));
  const float full = largestStereoCost(options) * kPriorShare;
  const int w = pair.width, L = 8;
  auto isPrior = [&](const float* costs, int background) {
    for (int l = 0; l < L; ++l) {
      const float expected = full * static_cast<float>(std::min(std::abs(l - background), kPriorKnee)) / kPriorKnee;
      if (costs[l] != expected) return false;
    }
    return true;
  };
  int hidden = 0, hiddenLeaning = 0, outside = 0, outsideLeaning = 0, kept = 0, interior = 0;
  for (int y = 4; y < pair.height - 4; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      const float* costs = leaning.data() + i * L;
      const bool rowOfSquare = y >= kSquareTop + 2 && y < kSquareBottom - 2;
      if (rowOfSquare && x >= kSquareLeft - (kFront - kBackground) && x < kSquareLeft) {
        // Background that the square hides in the right view.
        ++hidden;
        if (isPrior(costs, kBackground)) ++hiddenLeaning;
      } else if (x < kBackground) {
        // The true match lies left of the right image's column 0.
        ++outside;
        if (isPrior(costs, kBackground)) ++outsideLeaning;
      } else if (x >= kBackground + 4 && std::abs(x - kSquareLeft) > 6 && std::abs(x - kSquareRight) > 6) {
        // Away from the outline and the left edge the views agree.
        ++interior;
        if (std::equal(costs, costs + L, matched.data() + i * L)) ++kept;
      }
    }
  }
  // The quick check confirms a few hidden pixels whose summed window still
  // matches well (measured 57 of 64).
  ASSERT_EQ(hidden, 4 * (kSquareBottom - kSquareTop - 4));
  EXPECT_GE(hiddenLeaning, hidden * 3 / 4);
  EXPECT_EQ(outsideLeaning, outside);
  ASSERT_GT(interior, 1000);
  EXPECT_GT(kept, interior * 95 / 100);
  // The plain difference is never changed: --cost ad keeps its tables.
  options.kind = StereoCostKind::absoluteDifference;
  options.truncate = kDifferenceTruncate;
  StereoCostOptions withPrior = options;
  withPrior.occlusionPrior = true;
  EXPECT_EQ(stereoCostVolume(makeStereoMatcher(left, right, withPrior)),
            stereoCostVolume(makeStereoMatcher(left, right, options)));
}

// ---------------------------------------------------------------------------
// Boundaries from edges.

TEST(EdgeBounds, StrengthFollowsTheLargestStepToANeighbour) {
  EdgeBoundOptions options;
  options.flat = 10.0f;
  options.strong = 50.0f;
  options.strongest = 0.8f;
  // One row: flat, a step of 100 between columns 2 and 3, a step of 30
  // between 5 and 6 (half way from flat to strong), a step of 5, then flat
  // to column 19.
  GreyImage row = makeGreyImage(20, 1);
  const std::uint8_t values[] = {20, 20, 20, 120, 120, 120, 150, 150, 155};
  std::fill(row.pixels.begin(), row.pixels.end(), 155);
  std::memcpy(row.pixels.data(), values, sizeof values);
  const std::vector<float> bounds = edgeBounds(colourOf(row), options);
  std::vector<float> expected(20, 0.0f);
  expected[2] = expected[3] = 0.8f;
  expected[5] = expected[6] = 0.4f;
  EXPECT_EQ(bounds, expected);

  // Colour: a step in one channel alone counts fully.
  ColourImage colour = blankColour(4, 4);
  colour.pixels[3 * 1 + 2] = 200;  // pixel (1, 0), red
  const std::vector<float> colourBounds = edgeBounds(colour, options);
  for (int i = 0; i < 16; ++i) {
    const bool touches = i == 0 || i == 1 || i == 2 || i == 5;  // (1, 0) and its neighbours
    EXPECT_EQ(colourBounds[i], touches ? 0.8f : 0.0f) << i;
  }
}

// Where strong edges are everywhere they are texture: a random-dot image
// gets no boundaries, and the same dots on a quarter of a flat image keep
// full strength at theirs.
TEST(EdgeBounds, FadeWhenMostPixelsAreEdges) {
  const RenderedPair dots = renderScene(makeSyntheticScene(64, 48, 8, 3));
  const std::vector<float> everywhere = edgeBounds(colourOf(dots.left), EdgeBoundOptions{});
  EXPECT_EQ(*std::max_element(everywhere.begin(), everywhere.end()), 0.0f);

  GreyImage patch = makeGreyImage(64, 48);
  std::fill(patch.pixels.begin(), patch.pixels.end(), 128);
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 32; ++x) patch.pixels[static_cast<std::size_t>(y) * 64 + x] = dots.left.at(x, y);
  }
  const std::vector<float> inPatch = edgeBounds(colourOf(patch), EdgeBoundOptions{});
  EXPECT_EQ(*std::max_element(inPatch.begin(), inPatch.end()), EdgeBoundOptions{}.strongest);
  EXPECT_EQ(inPatch[40 * 64 + 50], 0.0f);
}

// ---------------------------------------------------------------------------
// The stereo command's tables and settings.

struct Table {
  // One inner vector for each text line. The lengths may differ, so a test checks the size of a
  // line before it reads from it.
  std::vector<std::vector<float>> lines;
};

// Only lines ended by a newline are kept; text after the last newline is dropped. A file cut off
// in its last line thus shows up as a wrong line count.
Table readTable(const std::string& text) {
  Table table;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    std::vector<float> line;
    const std::string row = text.substr(start, end - start);
    const char* cursor = row.c_str();
    while (*cursor) {
      char* next = nullptr;
      line.push_back(std::strtof(cursor, &next));
      // strtof leaves next at cursor when it finds no number, and without this break the loop
      // would never end. The 0 it returned is already stored by then, so a row such as "0.5 "
      // followed by a carriage return yields two values, and a check for one value per line also
      // notices trailing characters.
      if (next == cursor) break;
      cursor = next;
    }
    table.lines.push_back(line);
    start = end + 1;
  }
  return table;
}

TEST(StereoCommandBounds, BoundaryTableFromTheLeftImageNamedInTheSettings) {
  WorkFolder folder;
  const ColourPair pair = makeColourPair();
  writePair(folder, pair);
  ToolRun run = runCosts(folder, "stereo left.png right.png --labels 8 --out run");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Wrote run/cost.txt (72 x 48 pixels, 8 labels), run/bound.txt and run/Quillmar.ini\n");
  const std::string settings = folder.read("run/Quillmar.ini");
  EXPECT_NE(settings.find("\nboundFile=bound.txt\n"), std::string::npos) << settings;

  const Table bounds = readTable(folder.read("run/bound.txt"));
  // The table has one line per pixel, row after row, so line i belongs to column i % 72 of row i /
  // 72.
  ASSERT_EQ(bounds.lines.size(), static_cast<std::size_t>(72 * 48));
  const std::vector<float> expected = edgeBounds(pair.left, EdgeBoundOptions{});
  double onOutline = 0.0, inside = 0.0;
  int outlineCount = 0, insideCount = 0;
  for (int i = 0; i < 72 * 48; ++i) {
    ASSERT_EQ(bounds.lines[i].size(), 1u);
    // Compared exactly: the text has to carry enough digits for strtof to give back the very float
    // that edgeBounds computed.
    ASSERT_EQ(bounds.lines[i][0], expected[i]) << "line " << i;
    const int x = i % 72, y = i / 72;
    // Only the left and right neighbours are compared, so this marks one column on either side of
    // each vertical edge of the square. Pixels along its top and bottom edges do not count as
    // outline unless they also lie at a vertical edge.
    const bool outline = inSquare(x, y) != inSquare(x - 1, y) || inSquare(x, y) != inSquare(x + 1, y);
    // Outline pixels in the square's first and last rows enter neither average, which keeps the
    // corners, where two edges meet, out of the exact comparison below.
    if (outline && y > kSquareTop && y < kSquareBottom - 1) {
      onOutline += expected[i];
      ++outlineCount;
    } else if (!outline) {
      inside += expected[i];
      ++insideCount;
    }
  }
  // The square's outline is a step of more than 100 grey levels; the
  // surfaces vary by at most 30 inside.
  EXPECT_EQ(onOutline / outlineCount, EdgeBoundOptions{}.strongest);
  EXPECT_LT(inside / insideCount, onOutline / outlineCount / 2);

  // The same pair without boundaries: no table is written, the settings do not mention one, and
  // the cost file stays identical byte for byte, so the boundaries must not influence the costs.
  run = runCosts(folder, "stereo left.png right.png --labels 8 --no-bounds --out plain");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Wrote plain/cost.txt (72 x 48 pixels, 8 labels) and plain/Quillmar.ini\n");
  EXPECT_FALSE(folder.exists("plain/bound.txt"));
  EXPECT_EQ(folder.read("plain/Quillmar.ini").find("boundFile"), std::string::npos);
  EXPECT_EQ(folder.read("plain/cost.txt"), folder.read("run/cost.txt"));
}

// The whole road through quillmar: the pair's disparities come back.
TEST(StereoCommandBounds, SolvedByQuillmarTheSquareComesBack) {
  WorkFolder folder;
  writePair(folder, makeColourPair());
  // Writing into the work folder itself puts Quillmar.ini where the solver, started below without
  // arguments, works; labels.txt is then read from the same place.
  ASSERT_EQ(runCosts(folder, "stereo left.png right.png --labels 8 --min-disparity 1 --out .").status, 0);
  EXPECT_NE(folder.read("Quillmar.ini").find("label l is disparity 1 + l."), std::string::npos);
  ToolRun solved = folder.run();
  ASSERT_EQ(solved.status, 0);
  // The scene is built a second time for the comparison, which holds only as long as
  // makeColourPair gives the same pair on every call.
  const ColourPair pair = makeColourPair();
  int w = 0, h = 0;
  const std::vector<int> labels = readLabels(folder, "labels.txt", w, h);
  ASSERT_EQ(w, pair.width);
  int wrong = 0;
  int wrongHidden = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      // The solver's labels start at 0 while the pair stores disparities, so --min-disparity 1 has
      // to be added back: label 1 means disparity 2.
      if (std::abs(1 + labels[i] - pair.disparity[i]) == 0) continue;
      ++wrong;
      // A left pixel at x with disparity d appears at x - d in the right view. A background pixel
      // x and a square pixel x + kFront - kBackground therefore land on the same right column,
      // where the nearer square covers the background. Such pixels are counted separately because
      // they have no true match.
      if (inSquare(x + kFront - kBackground, y) && !inSquare(x, y)) ++wrongHidden;
    }
  }
  // The pixels hidden in the right view (4 columns left of the square) and
  // those left of column 2, whose matches fall outside the right image,
  // take the background beside them (measured: 2 pixels wrong in all, none
  // of them hidden; without the prior the hidden strip took the square's).
  EXPECT_LE(wrongHidden, 4);
  EXPECT_LT(wrong, 12);
}

// ---------------------------------------------------------------------------
// Files of disparity maps.

TEST(DisparityFiles, LabelTextPfmAndPictures) {
  WorkFolder folder;
  const std::vector<int> map = {0, 1, 300, 7, 8, 2};  // 3 x 2
  ASSERT_TRUE(writeDisparityText((folder / "d.txt").string(), map, 3, 2));
  // Every number is followed by two spaces, the last of a row too, and rows end with carriage
  // return and line feed. The label files written by hand in the tests below have the same form.
  EXPECT_EQ(folder.read("d.txt"), "0  1  300  \r\n7  8  2  \r\n");

  const std::vector<float> floats = {0.0f, 1.5f, 300.0f, 7.0f, 8.0f, 2.25f};
  ASSERT_TRUE(writeDisparityPfm((folder / "d.pfm").string(), floats, 3, 2));
  const std::string pfm = folder.read("d.pfm");
  // In the PFM format "Pf" stands for a single channel, and the negative sign of the third line
  // announces little-endian floats.
  const std::string header = "Pf\n3 2\n-1\n";
  ASSERT_EQ(pfm.size(), header.size() + 6 * 4);
  EXPECT_EQ(pfm.substr(0, header.size()), header);
  // Bottom row first, little-endian.
  const std::vector<float> order = {7.0f, 8.0f, 2.25f, 0.0f, 1.5f, 300.0f};
  for (int i = 0; i < 6; ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) {
      // The value is put together from its lowest byte up, so the check does not depend on the
      // byte order of the machine. The cast to unsigned char matters: with a signed char, a byte
      // of 128 or more would be sign-extended and set all the higher bits.
      bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(pfm[header.size() + i * 4 + b])) << (8 * b);
    }
    EXPECT_EQ(std::bit_cast<float>(bits), order[i]) << i;
  }

  // The factor is the whole part of 255 / largest: 255 / 59 is 4.3 and gives 4. Once the largest
  // value exceeds 255 the whole part would be 0, so the fraction is kept, and a largest value of 0
  // gives 255 instead of a division by zero.
  EXPECT_EQ(greyScaleFor(15), 17.0);
  EXPECT_EQ(greyScaleFor(59), 4.0);
  EXPECT_EQ(greyScaleFor(255), 1.0);
  EXPECT_DOUBLE_EQ(greyScaleFor(510), 0.5);
  EXPECT_EQ(greyScaleFor(0), 255.0);
  // With the factor 17, 5 becomes 85 and 15 becomes 255; 16 would be 272 and has to stop at 255
  // instead of wrapping round to 16.
  const GreyImage grey = disparityGrey({0, 5, 15, 16}, 4, 1, 17.0);
  EXPECT_EQ(grey.pixels, (std::vector<std::uint8_t>{0, 85, 255, 255}));

  // The colour map runs from dark blue (far) to dark red (near).
  const ColourImage colour = disparityColour({0, 10, 20}, 3, 1, 20);
  // Pixels are three bytes each, blue first, so the second pixel starts at byte 3 and the third at
  // byte 6.
  const std::uint8_t* far = colour.pixels.data();
  const std::uint8_t* middle = far + 3;
  const std::uint8_t* near = far + 6;
  EXPECT_GT(far[0], 100);  // blue
  EXPECT_EQ(far[2], 0);
  EXPECT_GT(near[2], 100);  // red
  EXPECT_EQ(near[0], 0);
  EXPECT_GT(middle[1], 200);  // the middle is light (green-yellow)
}

// ---------------------------------------------------------------------------
// The disparity command.

TEST(DisparityCommand, RecoversTheSceneAndWritesItsFiles) {
  WorkFolder folder;
  const ColourPair pair = makeColourPair();
  writePair(folder, pair);
  ToolRun run = runCosts(folder, "disparity left.png right.png --labels 8 --out run");
  ASSERT_EQ(run.status, 0) << run.err;
  // Only the agreement percentage and the times vary from run to run and are matched as digits.
  // The rest is fixed, and regex_match has to cover the whole output, so an additional line fails
  // too. The factor 36 is the whole part of 255 / 7.
  const std::regex expected(
      "Disparities 0 to 7 for 72 x 48 pixels; both views agree on [0-9]+\\.[0-9] % of them, the others are "
      "filled from the background\n"
      "Wrote run/labels\\.txt \\(disparities\\)\n"
      "Wrote run/disparity\\.png \\(disparity x 36: near is bright\\)\n"
      "Wrote run/disparity-color\\.png \\(colour map: disparity 0 dark blue, 7 dark red: near is warm\\)\n"
      "Wrote run/disparity\\.pfm \\(disparities below a pixel, Middlebury PFM\\)\n"
      "Wrote run/valid\\.png \\(255 where both views confirm the disparity, 0 where it is filled\\)\n"
      "Time: [0-9]+\\.[0-9][0-9] s \\([0-9]+\\.[0-9][0-9] s for costs and solving\\)\n");
  EXPECT_TRUE(std::regex_match(run.out, expected)) << run.out;

  int w = 0, h = 0;
  const std::vector<int> disparity = readLabels(folder, "run/labels.txt", w, h);
  ASSERT_EQ(w, pair.width);
  ASSERT_EQ(h, pair.height);
  // Every pixel, the hidden ones and the left border included.
  int wrong = 0;
  for (std::size_t i = 0; i < disparity.size(); ++i) wrong += disparity[i] != pair.disparity[i];
  // One percent of 3456 pixels, in integer division 34, so at most 33 may be wrong.
  EXPECT_LT(wrong, static_cast<int>(disparity.size()) / 100) << wrong << " wrong";

  const cv::Mat grey = readMatrix(folder, "run/disparity.png");
  ASSERT_EQ(grey.type(), CV_8UC1);
  const cv::Mat colour = readMatrix(folder, "run/disparity-color.png");
  ASSERT_EQ(colour.type(), CV_8UC3);
  const std::string pfm = folder.read("run/disparity.pfm");
  const std::string header = "Pf\n72 48\n-1\n";
  ASSERT_EQ(pfm.size(), header.size() + 72 * 48 * 4);
  ASSERT_EQ(pfm.substr(0, header.size()), header);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int d = disparity[static_cast<std::size_t>(y) * w + x];
      ASSERT_EQ(grey.at<std::uint8_t>(y, x), d * 36) << x << ", " << y;
      float value = 0.0f;
      // The PFM stores the bottom row first, so image row y is file row h - 1 - y. The four bytes
      // are copied as they are, which reads them correctly on a little-endian machine.
      std::memcpy(&value, pfm.data() + header.size() + (static_cast<std::size_t>(h - 1 - y) * w + x) * 4, 4);
      // labels.txt holds the refined disparities rounded.
      ASSERT_LE(std::fabs(value - static_cast<float>(d)), 0.5f) << x << ", " << y;
    }
  }
  // Near (the square) is warm, far is cold.
  const cv::Vec3b square = colour.at<cv::Vec3b>(24, 40), background = colour.at<cv::Vec3b>(5, 5);
  // The matrix is indexed by row, then column: row 24, column 40 lies in the square and row 5,
  // column 5 in the background. Element 2 is red and element 0 blue.
  EXPECT_GT(square[2], square[0]);
  EXPECT_GT(background[0], background[2]);

  // render draws the labels over the whole grey range, the top one white
  // (disparity.png keeps the whole factor 36, which reads back as a
  // disparity).
  ToolRun render = runCosts(folder, "render run/labels.txt --labels 8 --out again.png");
  ASSERT_EQ(render.status, 0) << render.err;
  EXPECT_EQ(render.out, "Wrote again.png (label x 36.429: near is bright)\n");
  const cv::Mat again = readMatrix(folder, "again.png");
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int d = disparity[static_cast<std::size_t>(y) * w + x];
      // This is d * 255 / 7 rounded to the nearest whole number without floating point. For d = 4
      // it is 2047 / 14 = 146, where the factor 36 used for disparity.png would give 144.
      ASSERT_EQ(again.at<std::uint8_t>(y, x), (d * 255 * 2 + 7) / 14) << x << ", " << y;
    }
  }
  render = runCosts(folder, "render run/labels.txt --labels 8 --color --out again-color.png");
  ASSERT_EQ(render.status, 0) << render.err;
  const cv::Mat againColour = readMatrix(folder, "again-color.png");
  cv::Mat difference;
  cv::absdiff(againColour, colour, difference);
  // countNonZero takes a single channel only, so the three channels are first laid side by side.
  // Zero then means that render reproduces the disparity command's colour picture in every byte.
  EXPECT_EQ(cv::countNonZero(difference.reshape(1)), 0);
}

// With --min-disparity the files hold the disparities themselves.
TEST(DisparityCommand, MinimumDisparityShiftsLabelsToDisparities) {
  WorkFolder folder;
  const ColourPair pair = makeColourPair();
  writePair(folder, pair);
  ToolRun run = runCosts(folder, "disparity left.png right.png --labels 6 --min-disparity 2 --out run");
  ASSERT_EQ(run.status, 0) << run.err;
  // Six labels from 2 on cover the disparities 2 to 7. Unlike the labels that the stereo command's
  // problem is solved for, the values in this file already include the minimum, so they are
  // compared with the scene directly.
  EXPECT_NE(run.out.find("Disparities 2 to 7 for 72 x 48 pixels"), std::string::npos) << run.out;
  int w = 0, h = 0;
  const std::vector<int> disparity = readLabels(folder, "run/labels.txt", w, h);
  int wrong = 0;
  for (std::size_t i = 0; i < disparity.size(); ++i) wrong += disparity[i] != pair.disparity[i];
  EXPECT_LT(wrong, static_cast<int>(disparity.size()) / 100);
}

// The compact solver (the map's default) gives the same map, refined values
// and all, on every thread count, and about the float solver's map.
TEST(DisparityMapSolvers, CompactSameOnEveryThreadCountAndCloseToFloat) {
  WorkFolder folder;
  const ColourPair pair = makeColourPair();
  writePair(folder, pair);
  const StereoView left = viewOfColour(pair.left, (folder / "left.png").string());
  const StereoView right = viewOfColour(pair.right, (folder / "right.png").string());
  DisparityOptions options;
  options.costs.labelCount = 8;
  options.threads = 1;
  const DisparityMap one = disparityMap(left, right, options);
  options.threads = 5;
  const DisparityMap five = disparityMap(left, right, options);
  EXPECT_EQ(one.disparity, five.disparity);
  EXPECT_EQ(one.consistent, five.consistent);
  EXPECT_EQ(one.refined, five.refined);
  options.compactSolver = false;
  const DisparityMap floats = disparityMap(left, right, options);
  int apart = 0, wrongCompact = 0, wrongFloat = 0;
  for (std::size_t i = 0; i < one.disparity.size(); ++i) {
    apart += std::abs(one.disparity[i] - floats.disparity[i]) > 1;
    wrongCompact += one.disparity[i] != pair.disparity[i];
    wrongFloat += floats.disparity[i] != pair.disparity[i];
  }
  const int n = static_cast<int>(one.disparity.size());
  EXPECT_LT(apart, n / 100);
  EXPECT_LE(wrongCompact, wrongFloat + n / 100);
}

// A pair whose cost volume does not fit the memory the process may use is
// refused with a message, and nothing is written.
TEST(DisparityCommand, TooLargeForTheMemoryLimitIsNamed) {
  if (kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
  WorkFolder folder;
  // Empty pictures are enough, since the refusal depends on the size and the label count and not
  // on what the images show.
  GreyImage flat = makeGreyImage(1100, 1000);
  ASSERT_TRUE(writeGreyImage((folder / "left.png").string(), flat));
  ASSERT_TRUE(writeGreyImage((folder / "right.png").string(), flat));
  // 1100 x 1000 x 256 costs are 1.1 GB; the limit is 768 MiB.
  ToolRun run = folder.run(
      "/bin/sh", "-c 'ulimit -v 786432; exec \"" + kCosts + "\" disparity left.png right.png --labels 256 --out out'");
  // Status 1 together with the message shows that the tool itself refused the pair. Running into
  // the limit during the work would end it in another way.
  EXPECT_EQ(run.status, 1);
  // rfind with position 0 finds the text only at the very start. The amounts of memory that follow
  // depend on the machine, so only the wording around them is checked.
  EXPECT_EQ(run.err.rfind("quillmar-costs: not enough memory for 1100 x 1000 pixels with 256 labels: about ", 0), 0u)
      << run.err;
  EXPECT_NE(run.err.find(" MiB left to this process\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(folder.exists("out"));
}

// ---------------------------------------------------------------------------
// render and score.

TEST(RenderCommand, GreyNearBrightAndLabelsBeyondTheRangeRefused) {
  WorkFolder folder;
  folder.write("labels.txt", "0  1  \r\n15  3  \r\n");
  ToolRun run = runCosts(folder, "render labels.txt --labels 16 --out grey.png");
  ASSERT_EQ(run.status, 0) << run.err;
  // With 16 labels the top one is 15, and 255 / 15 is exactly 17. For other counts the factor is
  // printed with decimals, as for 8 labels above.
  EXPECT_EQ(run.out, "Wrote grey.png (label x 17: near is bright)\n");
  const cv::Mat grey = readMatrix(folder, "grey.png");
  ASSERT_EQ(grey.type(), CV_8UC1);
  EXPECT_EQ(grey.at<std::uint8_t>(0, 0), 0);
  EXPECT_EQ(grey.at<std::uint8_t>(0, 1), 17);
  EXPECT_EQ(grey.at<std::uint8_t>(1, 0), 255);
  EXPECT_EQ(grey.at<std::uint8_t>(1, 1), 51);

  // The top label is white whatever the count: with 32 labels 31 is 255, 15 is round(15 * 255 / 31) = 123.
  folder.write("restored.txt", "31  15  \r\n0  30  \r\n");
  run = runCosts(folder, "render restored.txt --labels 32 --out restored.png");
  ASSERT_EQ(run.status, 0) << run.err;
  const cv::Mat restored = readMatrix(folder, "restored.png");
  EXPECT_EQ(restored.at<std::uint8_t>(0, 0), 255);
  EXPECT_EQ(restored.at<std::uint8_t>(0, 1), 123);
  EXPECT_EQ(restored.at<std::uint8_t>(1, 0), 0);
  EXPECT_EQ(restored.at<std::uint8_t>(1, 1), 247);

  // Twelve labels allow 0 to 11. The 15 stands first in the second line, and the message counts
  // rows and columns from 1. No picture may be left behind.
  run = runCosts(folder, "render labels.txt --labels 12 --out out.png");
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("'labels.txt' holds the label 15 at column 1 of row 2, beyond --labels 12"), std::string::npos)
      << run.err;
  EXPECT_FALSE(folder.exists("out.png"));
}

struct ScoreFixture {
  WorkFolder folder;
  ScoreFixture() {
    // 4 x 2: labels against truth x 4; 0 is unknown.
    folder.write("labels.txt", "1  2  3  4  \r\n5  6  7  8  \r\n");
    GreyImage truth = makeGreyImage(4, 2);
    // Each value is divided by 4 before the comparison: 10 is 2.5 against label 2, an error of
    // 0.5, and 40 is 10 against label 7, an error of 3.
    const std::uint8_t values[] = {4, 10, 20, 0, 20, 22, 40, 28};  // errors 0, 0.5, 2, -, 0, 0.5, 3, 1
    std::memcpy(truth.pixels.data(), values, sizeof values);
    // EXPECT_ is used because a fatal assertion cannot return from a constructor.
    EXPECT_TRUE(writeGreyImage((folder / "truth.png").string(), truth));
    GreyImage left = makeGreyImage(4, 2);
    for (auto& v : left.pixels) v = 200;
    EXPECT_TRUE(writeGreyImage((folder / "left.png").string(), left));
  }
};

TEST(ScoreCommand, ThresholdsSideBySideAndAnErrorMapOverTheLeftImage) {
  ScoreFixture fixture;
  ToolRun run = fixture.folder.run(kCosts, "score labels.txt truth.png --scale 4 --error-map bad.png --left left.png");
  ASSERT_EQ(run.status, 0) << run.err;
  // Seven pixels are known and their errors add up to 7, which gives the mean of 1. The thresholds
  // are strict: above 0.5 lie the errors 2, 3 and 1, so 3 / 7 = 0.4286, while the errors of
  // exactly 0.5 do not count.
  EXPECT_EQ(run.out,
            "bad pixels (|error| > 1): 0.2857 (2 of 7)\n"
            "mean absolute error: 1.000\n"
            "bad pixels at |error| > 0.5, 1, 2, 4:  0.4286  0.2857  0.1429  0.0000\n"
            "Error map: bad.png (bad pixels red)\n");
  EXPECT_EQ(run.err, "");
  const cv::Mat map = readMatrix(fixture.folder, "bad.png");
  ASSERT_EQ(map.type(), CV_8UC3);
  // Blue comes first. The left image is 200 throughout: pixels that are not bad keep 60 percent of
  // it, 120, and pixels without truth a quarter, 50. The last pixel has an error of exactly 1 and
  // so is not red.
  const cv::Vec3b red(0, 0, 255), dimmed(120, 120, 120), unknown(50, 50, 50);
  const cv::Vec3b expected[2][4] = {{dimmed, dimmed, red, unknown}, {dimmed, dimmed, red, dimmed}};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(map.at<cv::Vec3b>(y, x), expected[y][x]) << x << ", " << y;
  }
  // --min-disparity adds to every label: errors 1, 0.5, 1, -, 1, 1.5, 2, 2.
  run = fixture.folder.run(kCosts, "score labels.txt truth.png --scale 4 --min-disparity 1");
  // Only the errors 1.5, 2 and 2 lie above 1, which makes 3 of 7. Just the first output line is
  // compared.
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "bad pixels (|error| > 1): 0.4286 (3 of 7)");
}

struct WarningCase {
  // Becomes part of the test's name, so it must be unique and consist of letters, digits and
  // underscores. The name "noise" also makes the test use the scattered labels.
  const char* name;
  const char* scale;
  const char* warning;  // empty: none
};

// GoogleTest finds this by the argument's type when it prints a parameter. Without it the struct
// would be shown as raw bytes, which are pointers here and can change from run to run.
void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class ScoreWarnings : public ::testing::TestWithParam<WarningCase> {};

// Disparities 1..12 on a 12 x 8 grid; the truth stores them x 8.
TEST_P(ScoreWarnings, FiguresThatSuggestACommandLineMistake) {
  WorkFolder folder;
  GreyImage truth = makeGreyImage(12, 8);
  std::string labels, swapped;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 12; ++x) {
      truth.pixels[static_cast<std::size_t>(y) * 12 + x] = static_cast<std::uint8_t>(8 * (x + 1));
      labels += std::to_string(x + 1) + "  ";
      // A scattered pattern over 0 to 11. As 5 and 12 share no factor, each row holds every one of
      // these labels once, but mostly away from its true column, so no scale makes them fit.
      swapped += std::to_string((x * 5 + y * 7) % 12) + "  ";
    }
    labels += "\r\n";
    swapped += "\r\n";
  }
  ASSERT_TRUE(writeGreyImage((folder / "truth.png").string(), truth));
  folder.write("labels.txt", std::string(GetParam().name) == "noise" ? swapped : labels);
  ToolRun run = runCosts(folder, std::string("score labels.txt truth.png --scale ") + GetParam().scale);
  // A warning does not make the command fail: the status stays 0 and the text goes to the error
  // stream only.
  ASSERT_EQ(run.status, 0) << run.err;
  if (std::string(GetParam().warning).empty()) {
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_EQ(run.err, std::string("quillmar-costs: warning: ") + GetParam().warning + "\n");
  }
}

// With scale 4 the truth reads as 2, 4, ... 24 against the labels 1 to 12, so the errors are 1 to
// 12. Only the first is not above 1, which leaves 11 of 12 columns bad, 91.7 %. With scale 1 the
// smallest error is already 7, so all are bad, and with 8 none is.
INSTANTIATE_TEST_SUITE_P(
    Score, ScoreWarnings,
    ::testing::Values(
        WarningCase{"right_scale", "8", ""},
        WarningCase{"scale_of_one", "1",
                    "100.0 % of the known pixels are bad, 0.0 % with --scale 8: is --scale 1 the factor of the "
                    "ground truth?"},
        WarningCase{"scale_too_small", "4",
                    "91.7 % of the known pixels are bad, 0.0 % with --scale 8: is --scale 4 the factor of the "
                    "ground truth?"},
        WarningCase{"noise", "8",
                    "76.0 % of the known pixels are bad: were the left and right images swapped, or are the labels "
                    "offset (--min-disparity)?"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Command-line errors of the new options.

class StereoArgumentErrors : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(StereoArgumentErrors, FailWithAMessageAndWriteNothing) {
  WorkFolder folder;
  writePair(folder, makeColourPair());
  // A small label file for the render and score cases, so that they are refused for the argument
  // under test and not for missing labels.
  folder.write("labels.txt", "0  1  \r\n");
  expectRefused(folder, GetParam());
}

// Each case gives a name, a command line and a text tied to the refusal. Apart from that one
// mistake the arguments should be acceptable, or the command could stop at another error first.
// The names follow the same rule as those of the warning cases.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, StereoArgumentErrors,
    ::testing::Values(
        ArgumentCase{"unknown_cost", "stereo left.png right.png --labels 4 --cost sad --out out", "--cost"},
        ArgumentCase{"bt_with_census", "stereo left.png right.png --labels 4 --cost adcensus --bt --out out",
                     "--bt needs --cost ad"},
        ArgumentCase{"census_window", "stereo left.png right.png --labels 4 --census-window 4 --out out",
                     "--census-window"},
        ArgumentCase{"negative_minimum", "stereo left.png right.png --labels 4 --min-disparity -1 --out out",
                     "--min-disparity"},
        ArgumentCase{"disparity_labels", "disparity left.png right.png --labels 300 --out out",
                     "not in range 1 to 256"},
        ArgumentCase{"disparity_out", "disparity left.png right.png --labels 4", "--out is required"},
        ArgumentCase{"render_labels", "render labels.txt --out out", "--labels is required"},
        ArgumentCase{"score_left_missing", "score labels.txt left.png --left gone.png", "gone.png"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmar::testing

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
#include <limits>
#include <regex>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "io/colour_image.h"
#include "io/disparity_picture.h"
#include "evaluation/disparity_score.h"
#include "stereo/disparity.h"
#include "stereo/edge_bounds.h"
#include "stereo/matching_cost.h"
#include "stereo/occlusion_fill.h"
#include "stereo/occlusion_prior.h"
#include "platform/instruction_sets.h"
#include "evaluation/synthetic_scene.h"
#include "tests/support/costs_tool.h"
#include "tests/support/colour_pair.h"
#include "tests/support/run_tool.h"

namespace quillmar::testing {
namespace {

std::vector<int> readLabels(const WorkFolder& folder, const std::string& name, int& width, int& height) {
  LabelGrid grid;
  std::string error;
  EXPECT_TRUE(parseLabelText(folder.read(name), grid, error)) << name << ": " << error;
  width = grid.width;
  height = grid.height;
  return grid.labels;
}

cv::Mat readMatrix(const WorkFolder& folder, const std::string& name) {
  return cv::imread((folder / name).string(), cv::IMREAD_UNCHANGED);
}

// ---------------------------------------------------------------------------
// The stereo command's tables and settings.

struct Table {
  std::vector<std::vector<float>> lines;
};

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
  ASSERT_EQ(bounds.lines.size(), static_cast<std::size_t>(72 * 48));
  const std::vector<float> expected = edgeBounds(pair.left, EdgeBoundOptions{});
  double onOutline = 0.0, inside = 0.0;
  int outlineCount = 0, insideCount = 0;
  for (int i = 0; i < 72 * 48; ++i) {
    ASSERT_EQ(bounds.lines[i].size(), 1u);
    ASSERT_EQ(bounds.lines[i][0], expected[i]) << "line " << i;
    const int x = i % 72, y = i / 72;
    const bool outline = inSquare(x, y) != inSquare(x - 1, y) || inSquare(x, y) != inSquare(x + 1, y);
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
  ASSERT_EQ(runCosts(folder, "stereo left.png right.png --labels 8 --min-disparity 1 --out .").status, 0);
  EXPECT_NE(folder.read("Quillmar.ini").find("label l is disparity 1 + l."), std::string::npos);
  ToolRun solved = folder.run();
  ASSERT_EQ(solved.status, 0);
  const ColourPair pair = makeColourPair();
  int w = 0, h = 0;
  const std::vector<int> labels = readLabels(folder, "labels.txt", w, h);
  ASSERT_EQ(w, pair.width);
  int wrong = 0;
  int wrongHidden = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      if (std::abs(1 + labels[i] - pair.disparity[i]) == 0) continue;
      ++wrong;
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
  EXPECT_EQ(folder.read("d.txt"), "0  1  300  \r\n7  8  2  \r\n");

  const std::vector<float> floats = {0.0f, 1.5f, 300.0f, 7.0f, 8.0f, 2.25f};
  ASSERT_TRUE(writeDisparityPfm((folder / "d.pfm").string(), floats, 3, 2));
  const std::string pfm = folder.read("d.pfm");
  const std::string header = "Pf\n3 2\n-1\n";
  ASSERT_EQ(pfm.size(), header.size() + 6 * 4);
  EXPECT_EQ(pfm.substr(0, header.size()), header);
  // Bottom row first, little-endian.
  const std::vector<float> order = {7.0f, 8.0f, 2.25f, 0.0f, 1.5f, 300.0f};
  for (int i = 0; i < 6; ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) {
      bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(pfm[header.size() + i * 4 + b])) << (8 * b);
    }
    EXPECT_EQ(std::bit_cast<float>(bits), order[i]) << i;
  }

  EXPECT_EQ(greyScaleFor(15), 17.0);
  EXPECT_EQ(greyScaleFor(59), 4.0);
  EXPECT_EQ(greyScaleFor(255), 1.0);
  EXPECT_DOUBLE_EQ(greyScaleFor(510), 0.5);
  EXPECT_EQ(greyScaleFor(0), 255.0);
  const GreyImage grey = disparityGrey({0, 5, 15, 16}, 4, 1, 17.0);
  EXPECT_EQ(grey.pixels, (std::vector<std::uint8_t>{0, 85, 255, 255}));

  // The colour map runs from dark blue (far) to dark red (near).
  const ColourImage colour = disparityColour({0, 10, 20}, 3, 1, 20);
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
      std::memcpy(&value, pfm.data() + header.size() + (static_cast<std::size_t>(h - 1 - y) * w + x) * 4, 4);
      // labels.txt holds the refined disparities rounded.
      ASSERT_LE(std::fabs(value - static_cast<float>(d)), 0.5f) << x << ", " << y;
    }
  }
  // Near (the square) is warm, far is cold.
  const cv::Vec3b square = colour.at<cv::Vec3b>(24, 40), background = colour.at<cv::Vec3b>(5, 5);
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
      ASSERT_EQ(again.at<std::uint8_t>(y, x), (d * 255 * 2 + 7) / 14) << x << ", " << y;
    }
  }
  render = runCosts(folder, "render run/labels.txt --labels 8 --color --out again-color.png");
  ASSERT_EQ(render.status, 0) << render.err;
  const cv::Mat againColour = readMatrix(folder, "again-color.png");
  cv::Mat difference;
  cv::absdiff(againColour, colour, difference);
  EXPECT_EQ(cv::countNonZero(difference.reshape(1)), 0);
}

// With --min-disparity the files hold the disparities themselves.
TEST(DisparityCommand, MinimumDisparityShiftsLabelsToDisparities) {
  WorkFolder folder;
  const ColourPair pair = makeColourPair();
  writePair(folder, pair);
  ToolRun run = runCosts(folder, "disparity left.png right.png --labels 6 --min-disparity 2 --out run");
  ASSERT_EQ(run.status, 0) << run.err;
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
  const auto [left, right] = writeAndReadViews(folder, pair);
  DisparityOptions options;
  options.costs.labelCount = 8;
  options.threads = 1;
  const DisparityMap one = disparityMap(left, right, options);
  options.threads = 5;
  const DisparityMap five = disparityMap(left, right, options);
  EXPECT_EQ(one.disparity, five.disparity);
  EXPECT_EQ(one.consistent, five.consistent);
  EXPECT_EQ(one.refined, five.refined);
  options.solver = SolverBackend::fast;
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

// The whole compact map (census codes, compact costs and solver, subpixel
// average) is the same under every instruction-set limit this machine runs:
// each family then runs its widest kernel at or below it.
TEST(DisparityMapSolvers, CompactSameUnderEveryInstructionSetLimit) {
  WorkFolder folder;
  const ColourPair pair = makeColourPair();
  const auto [left, right] = writeAndReadViews(folder, pair);
  DisparityOptions options;
  options.costs.labelCount = 8;
  options.threads = 3;
  DisparityMap generic;
  {
    const ScopedInstructionSetLimit limit(InstructionSet::generic);
    generic = disparityMap(left, right, options);
  }
  ASSERT_FALSE(generic.disparity.empty());
  for (const InstructionSet set : machineInstructionSets()) {
    const ScopedInstructionSetLimit limit(set);
    const DisparityMap map = disparityMap(left, right, options);
    EXPECT_EQ(map.disparity, generic.disparity) << instructionSetName(set);
    EXPECT_EQ(map.consistent, generic.consistent) << instructionSetName(set);
    EXPECT_EQ(map.refined, generic.refined) << instructionSetName(set);
  }
}

// Pairs of differing sizes, labels, smallest disparities and options through
// one kept workspace give the maps of fresh calls bit for bit: a smaller
// pair after a larger one finds the larger one's values in the buffers and
// their padding, a larger one after that grows them; so does a map kept
// across the pairs.
TEST(DisparityWorkspace, KeptAcrossPairsSameMapsAsFreshCalls) {
  WorkFolder folder;
  const auto [colourLeft, colourRight] = writeAndReadViews(folder, makeColourPair());
  struct Case {
    int width, height, labels, minDisparity;
    bool colour, bounds;
    SubpixelSource subpixel;
    int threads;
    StereoCostKind kind;
  };
  const Case cases[] = {
      {120, 80, 24, 0, false, true, SubpixelSource::costs, 3, StereoCostKind::adCensus},
      {40, 30, 8, 2, false, true, SubpixelSource::beliefs, 1, StereoCostKind::adCensus},
      {72, 48, 10, 0, true, false, SubpixelSource::costs, 2, StereoCostKind::adCensus},
      {33, 17, 5, 1, false, true, SubpixelSource::none, 4, StereoCostKind::absoluteDifference},
      {130, 90, 32, 1, false, true, SubpixelSource::beliefs, 5, StereoCostKind::adCensus},
      {72, 48, 8, 0, true, true, SubpixelSource::costs, 3, StereoCostKind::adCensus},
  };
  DisparityWorkspace kept;
  DisparityMap keptMap;  // a map reused for every pair, its values from the one before
  std::uint64_t largestHeld = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " + std::to_string(c.labels) +
                 " labels");
    StereoView left = colourLeft, right = colourRight;
    if (!c.colour) {
      const RenderedPair pair = renderScene(makeSyntheticScene(c.width, c.height, c.labels, 17 + c.width));
      left = viewOf(pair.left);
      right = viewOf(pair.right);
    }
    DisparityOptions options;
    options.costs.labelCount = c.labels;
    options.costs.minDisparity = c.minDisparity;
    options.costs.kind = c.kind;
    options.costs.truncate = stereoCost(c.kind).truncate;
    options.bounds = c.bounds;
    options.subpixel = c.subpixel;
    options.threads = c.threads;
    const DisparityMap fresh = disparityMap(left, right, options);
    const DisparityMap reused = disparityMap(left, right, options, kept);
    disparityMap(left, right, options, kept, keptMap);
    for (const DisparityMap* got : {&reused, static_cast<const DisparityMap*>(&keptMap)}) {
      EXPECT_EQ(got->width, fresh.width);
      EXPECT_EQ(got->height, fresh.height);
      EXPECT_EQ(got->disparity, fresh.disparity);
      EXPECT_EQ(got->consistent, fresh.consistent);
      ASSERT_EQ(got->refined.size(), fresh.refined.size());
      EXPECT_EQ(std::memcmp(got->refined.data(), fresh.refined.data(), fresh.refined.size() * sizeof(float)), 0);
    }
    // The solver's buffers grow to the largest pair and stay.
    const std::uint64_t held = compactHeldBytes(kept.solver.compact);
    EXPECT_GE(held, *compactWorkspaceBytes(c.width, c.height, c.labels, c.bounds));
    EXPECT_GE(held, largestHeld);
    EXPECT_GT(disparityWorkspaceBytes(kept), held);  // and the pair's vectors besides
    largestHeld = held;
  }
}

// A pair whose cost volume does not fit the memory the process may use is
// refused with a message, and nothing is written.
TEST(DisparityCommand, TooLargeForTheMemoryLimitIsNamed) {
  if (kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
  WorkFolder folder;
  GreyImage flat = makeGreyImage(1100, 1000);
  ASSERT_TRUE(writeGreyImage((folder / "left.png").string(), flat));
  ASSERT_TRUE(writeGreyImage((folder / "right.png").string(), flat));
  // 1100 x 1000 x 256 costs are 1.1 GB; the limit is 768 MiB.
  ToolRun run = folder.run(
      "/bin/sh", "-c 'ulimit -v 786432; exec \"" + kCosts + "\" disparity left.png right.png --labels 256 --out out'");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("quillmar-costs: not enough memory for 1100 x 1000 pixels with 256 labels: about ", 0), 0u)
      << run.err;
  EXPECT_NE(run.err.find(" MiB left to this process\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(folder.exists("out"));
}

// The memory checked up front is the chosen solver's: a pair that the
// compact solver fits (about 2.3 GB) but the float one does not (about
// 8.7 GB) runs within a 6 GiB address-space limit by default (the threads'
// stacks and allocator arenas take address space too) and is refused with
// --solver float. Both solve the full range, which automatic would narrow
// above 2 GiB.
TEST(DisparityCommand, MemoryCheckedIsTheChosenSolversSlow) {
  if (kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
  WorkFolder folder;
  GreyImage flat = makeGreyImage(1100, 1000);
  ASSERT_TRUE(writeGreyImage((folder / "left.png").string(), flat));
  ASSERT_TRUE(writeGreyImage((folder / "right.png").string(), flat));
  const auto limited = [&](const std::string& options) {
    return folder.run("/bin/sh", "-c 'ulimit -v 6291456; exec \"" + kCosts +
                                     "\" disparity left.png right.png --labels 256 --range-solve full " + options + "'");
  };
  const ToolRun compact = limited("--out compact");
  EXPECT_EQ(compact.status, 0) << compact.err;
  EXPECT_TRUE(folder.exists("compact/labels.txt"));
  const ToolRun floats = limited("--solver float --out float");
  EXPECT_EQ(floats.status, 1);
  EXPECT_EQ(floats.err.rfind("quillmar-costs: not enough memory for 1100 x 1000 pixels with 256 labels: about ", 0), 0u)
      << floats.err;
  EXPECT_FALSE(folder.exists("float"));
}

// ---------------------------------------------------------------------------
// render and score.

TEST(RenderCommand, GreyNearBrightAndLabelsBeyondTheRangeRefused) {
  WorkFolder folder;
  folder.write("labels.txt", "0  1  \r\n15  3  \r\n");
  ToolRun run = runCosts(folder, "render labels.txt --labels 16 --out grey.png");
  ASSERT_EQ(run.status, 0) << run.err;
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
    const std::uint8_t values[] = {4, 10, 20, 0, 20, 22, 40, 28};  // errors 0, 0.5, 2, -, 0, 0.5, 3, 1
    std::memcpy(truth.pixels.data(), values, sizeof values);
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
  EXPECT_EQ(run.out,
            "bad pixels (|error| > 1): 0.2857 (2 of 7)\n"
            "mean absolute error: 1.000\n"
            "bad pixels at |error| > 0.5, 1, 2, 4:  0.4286  0.2857  0.1429  0.0000\n"
            "Error map: bad.png (bad pixels red)\n"
            "bad pixels at |error| > 3: 0.0000\n"
            "D1 (|error| > 3 and > 5 % of the truth): 0.0000\n");
  EXPECT_EQ(run.err, "");
  const cv::Mat map = readMatrix(fixture.folder, "bad.png");
  ASSERT_EQ(map.type(), CV_8UC3);
  const cv::Vec3b red(0, 0, 255), dimmed(120, 120, 120), unknown(50, 50, 50);
  const cv::Vec3b expected[2][4] = {{dimmed, dimmed, red, unknown}, {dimmed, dimmed, red, dimmed}};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(map.at<cv::Vec3b>(y, x), expected[y][x]) << x << ", " << y;
  }
  // --min-disparity adds to every label: errors 1, 0.5, 1, -, 1, 1.5, 2, 2.
  run = fixture.folder.run(kCosts, "score labels.txt truth.png --scale 4 --min-disparity 1");
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "bad pixels (|error| > 1): 0.4286 (3 of 7)");
}

struct WarningCase {
  const char* name;
  const char* scale;
  const char* warning;  // empty: none
};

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
      swapped += std::to_string((x * 5 + y * 7) % 12) + "  ";
    }
    labels += "\r\n";
    swapped += "\r\n";
  }
  ASSERT_TRUE(writeGreyImage((folder / "truth.png").string(), truth));
  folder.write("labels.txt", std::string(GetParam().name) == "noise" ? swapped : labels);
  ToolRun run = runCosts(folder, std::string("score labels.txt truth.png --scale ") + GetParam().scale);
  ASSERT_EQ(run.status, 0) << run.err;
  if (std::string(GetParam().warning).empty()) {
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_EQ(run.err, std::string("quillmar-costs: warning: ") + GetParam().warning + "\n");
  }
}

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
  folder.write("labels.txt", "0  1  \r\n");
  expectRefused(folder, GetParam());
}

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
        ArgumentCase{"disparity_labels", "disparity left.png right.png --labels 4097 --out out",
                     "not in range 1 to 4096"},
        ArgumentCase{"disparity_full_range_above_256",
                     "disparity left.png right.png --labels 300 --range-solve full --out out",
                     "quillmar-costs: --labels must be 1 to 256 for the full-range solve, not 300 (the narrowed "
                     "solve takes up to 4096)\n"},
        // Values in range one by one, out of it together: validate's fault,
        // in the options' own names.
        ArgumentCase{"stereo_beyond_largest_disparity",
                     "stereo left.png right.png --labels 4 --min-disparity 65533 --out out",
                     "quillmar-costs: --min-disparity + --labels - 1 must be at most 65535\n"},
        ArgumentCase{"disparity_beyond_largest_disparity",
                     "disparity left.png right.png --labels 256 --min-disparity 65300 --out out",
                     "quillmar-costs: --min-disparity + --labels - 1 must be at most 65535\n"},
        ArgumentCase{"disparity_out", "disparity left.png right.png --labels 4", "--out is required"},
        ArgumentCase{"render_labels", "render labels.txt --out out", "--labels is required"},
        ArgumentCase{"score_left_missing", "score labels.txt left.png --left gone.png", "gone.png"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmar::testing

namespace quillmar::testing {
namespace {

// The warnings that need no truth: on standard error alone, the output
// and the files as without them.
TEST(DisparityCommand, WarnsOnSwappedViewsAndTooFewLabelsOnStandardErrorAlone) {
  WorkFolder folder;
  ASSERT_EQ(runCosts(folder, "synthetic --size 160x120 --labels 32 --seed 1 --scene slanted --images-only --out s")
                .status,
            0);
  struct Case {
    const char* arguments;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {"s/left.png s/right.png --labels 32", nullptr},
      {"s/right.png s/left.png --labels 32",
       "quillmar-costs: warning: both views agree on only 28.6 % of the pixels (under 40.0 %): were the left and "
       "right images swapped?\n"},
      {"s/left.png s/right.png --labels 12",
       "quillmar-costs: warning: 8.4 % of the confirmed pixels are at the largest disparity, 11, and match better "
       "beyond it: is --labels too small?\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = runCosts(folder, std::string("disparity ") + c.arguments + " --out run");
    ASSERT_EQ(run.status, 0) << c.arguments << "\n" << run.err;
    EXPECT_EQ(run.err, c.warning ? c.warning : "") << c.arguments;
    EXPECT_EQ(run.out.find("warning"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.rfind("Disparities 0 to ", 0), 0u) << run.out;
  }
}

}  // namespace
}  // namespace quillmar::testing

namespace quillmar::testing {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Any estimate against any truth: a PFM truth with infinity unknown (0 is a
// disparity there), a PFM estimate with its own unknowns, the mask of
// confirmed pixels, a 16-bit truth at KITTI's scale, an image estimate.
TEST(ScoreCommand, ScoresAnyMapAgainstAnyTruth) {
  WorkFolder folder;
  // Errors: 0.4, 4.5, (no truth), 4.5, (no estimate), 4, 0.6, 0.2.
  ASSERT_TRUE(writeDisparityPfm((folder / "truth.pfm").string(), {2, 10, kInfinity, 40, 1.5f, 100, 8, 0}, 4, 2));
  ASSERT_TRUE(
      writeDisparityPfm((folder / "disparity.pfm").string(), {2.4f, 14.5f, 5, 44.5f, kInfinity, 104, 8.6f, 0.2f}, 4, 2));
  GreyImage valid = makeGreyImage(4, 2);
  valid.pixels = {255, 255, 255, 0, 255, 0, 255, 255};
  ASSERT_TRUE(writeGreyImage((folder / "valid.png").string(), valid));
  ToolRun run = runCosts(folder, "score disparity.pfm truth.pfm");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "bad pixels (|error| > 1): 0.5714 (4 of 7)\n"
            "mean absolute error: 2.367\n"
            "bad pixels at |error| > 0.5, 1, 2, 4:  0.7143  0.5714  0.5714  0.4286\n"
            "bad pixels at |error| > 3: 0.5714\n"
            // The error of 4 at a truth of 100 is under 5 % of it.
            "D1 (|error| > 3 and > 5 % of the truth): 0.4286\n"
            "unknown in the estimate: 1 of them, bad at every threshold, not in the mean\n");
  run = runCosts(folder, "score disparity.pfm truth.pfm --mask valid.png");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "bad pixels (|error| > 1): 0.4000 (2 of 5)");
  EXPECT_NE(run.out.find("scored: the 5 of 7 known pixels that valid.png marks\n"), std::string::npos) << run.out;

  // KITTI: 16-bit disparity x 256, 0 unknown. Errors -, 1, 4, 3.
  folder.write("labels.txt", "9  11  54  0  \r\n");
  const std::uint16_t kitti[] = {0, 10 * 256, 50 * 256, 3 * 256};
  ASSERT_TRUE(cv::imwrite((folder / "kitti.png").string(), cv::Mat(1, 4, CV_16UC1, const_cast<std::uint16_t*>(kitti))));
  run = runCosts(folder, "score labels.txt kitti.png --scale 256");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "bad pixels (|error| > 1): 0.6667 (2 of 3)");
  EXPECT_NE(run.out.find("D1 (|error| > 3 and > 5 % of the truth): 0.3333\n"), std::string::npos) << run.out;

  // An estimate as an image of disparity x 2 against an 8-bit truth.
  GreyImage estimate = makeGreyImage(2, 1), truth = makeGreyImage(2, 1);
  estimate.pixels = {4, 20};
  truth.pixels = {2, 12};
  ASSERT_TRUE(writeGreyImage((folder / "estimate.png").string(), estimate));
  ASSERT_TRUE(writeGreyImage((folder / "truth8.png").string(), truth));
  run = runCosts(folder, "score estimate.png truth8.png --estimate-scale 2");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "bad pixels (|error| > 1): 0.5000 (1 of 2)");
}

TEST(ScoreCommand, RefusesAMaskOrPfmThatDoesNotFit) {
  WorkFolder folder;
  ASSERT_TRUE(writeDisparityPfm((folder / "truth.pfm").string(), {1, 2, 3, 4}, 2, 2));
  folder.write("labels.txt", "1  2  \r\n3  4  \r\n");
  folder.write("short.pfm", "Pf\n2 2\n-1\nabc");
  folder.write("text.pfm", "P6\n2 2\n255\n");
  ASSERT_TRUE(writeGreyImage((folder / "mask.png").string(), makeGreyImage(3, 2)));
  ASSERT_TRUE(writeGreyImage((folder / "none.png").string(), makeGreyImage(2, 2)));
  for (const ArgumentCase& c :
       {ArgumentCase{"short", "score labels.txt short.pfm", "'short.pfm' ends before its 2 x 2 values"},
        ArgumentCase{"not_pfm", "score text.pfm truth.pfm", "'text.pfm' is not a PFM file"},
        ArgumentCase{"mask_size", "score labels.txt truth.pfm --mask mask.png",
                     "the mask is 3 x 2 but the ground truth is 2 x 2"},
        ArgumentCase{"mask_empty", "score labels.txt truth.pfm --mask none.png",
                     "no known pixel inside the border and the mask"}}) {
    const ToolRun run = runCosts(folder, c.arguments);
    EXPECT_NE(run.status, 0) << c.name;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
  }
}

// A map whose disparities ran out (--labels too few for the scene) piles
// up at its largest disparity with the truth beyond it: no --scale
// explains that, and score says so instead of blaming the scale.
TEST(ScoreCommand, SaysTheLabelsRanOutRatherThanBlamingTheScale) {
  WorkFolder folder;
  GreyImage truth = makeGreyImage(12, 8);
  std::string labels;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 12; ++x) {
      truth.pixels[static_cast<std::size_t>(y) * 12 + x] = static_cast<std::uint8_t>(4 * 3 * (x + 1));
      labels += std::to_string(std::min(3 * (x + 1), 12)) + "  ";
    }
    labels += "\r\n";
  }
  ASSERT_TRUE(writeGreyImage((folder / "truth.png").string(), truth));
  folder.write("labels.txt", labels);
  const ToolRun run = runCosts(folder, "score labels.txt truth.png --scale 4");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err,
            "quillmar-costs: warning: 66.7 % of the known pixels are bad and 66.7 % sit at the map's largest "
            "disparity, 12, where the truth lies beyond it: were the --labels of the run too few for the scene?\n");
}

}  // namespace
}  // namespace quillmar::testing

namespace quillmar::testing {
namespace {

// Other writers' PFM files: big-endian (a positive scale) and three
// channels ("PF", the first one taken), rows from the bottom up.
TEST(ScoreCommand, ReadsBigEndianAndThreeChannelPfm) {
  WorkFolder folder;
  const auto bigEndian = [](float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    std::string bytes;
    for (int b = 3; b >= 0; --b) bytes += static_cast<char>((bits >> (8 * b)) & 0xff);
    return bytes;
  };
  // 2 x 2, the bottom row first: the top row is 1, 2 and the bottom 3, 4.
  std::string grey = "Pf\n2 2\n1.0\n", colour = "PF\n2 2\n1.0\n";
  for (float value : {3.0f, 4.0f, 1.0f, 2.0f}) {
    grey += bigEndian(value);
    colour += bigEndian(value) + bigEndian(-7.0f) + bigEndian(-7.0f);
  }
  folder.write("grey.pfm", grey);
  folder.write("colour.pfm", colour);
  folder.write("labels.txt", "1  2  \r\n3  9  \r\n");
  for (const char* truth : {"grey.pfm", "colour.pfm"}) {
    const ToolRun run = runCosts(folder, std::string("score labels.txt ") + truth);
    ASSERT_EQ(run.status, 0) << truth << ": " << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "bad pixels (|error| > 1): 0.2500 (1 of 4)") << truth;
  }
}

}  // namespace
}  // namespace quillmar::testing

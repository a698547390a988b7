// Disparity ranges that start below 0 (verged cameras): the maps, what the
// check confirms, the quality against the same pair shifted to start at 0,
// and the command line's files and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "evaluation/synthetic_scene.h"
#include "imaging/images.h"
#include "stereo/disparity.h"
#include "solver/compact_solver.h"
#include "tests/support/costs_tool.h"
#include "tests/support/run_tool.h"

namespace quillmar::testing {
namespace {

// Random dots of a wall at one disparity: right(x - d) = left(x).
struct ShiftedWall {
  GreyImage left, right;
};

ShiftedWall shiftedWall(int w, int h, int d) {
  SplitMix64 generator{7};
  std::vector<std::uint8_t> dots(static_cast<std::size_t>(w + 2 * std::abs(d) + 2) * h);
  for (auto& dot : dots) dot = static_cast<std::uint8_t>(nextRandom(generator) >> 56);
  const int rowWidth = w + 2 * std::abs(d) + 2, origin = std::abs(d) + 1;
  ShiftedWall wall{makeGreyImage(w, h), makeGreyImage(w, h)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      wall.left.pixels[static_cast<std::size_t>(y) * w + x] = dots[static_cast<std::size_t>(y) * rowWidth + origin + x];
      // right(xr) = left(xr + d), beyond the left image the same texture.
      wall.right.pixels[static_cast<std::size_t>(y) * w + x] =
          dots[static_cast<std::size_t>(y) * rowWidth + origin + x + d];
    }
  }
  return wall;
}

TEST(NegativeRange, WallToTheRightIsFoundAndItsRightBandIsNotConfirmed) {
  // Disparity -6: left pixel x matches right pixel x + 6, which lies beyond
  // the right image for the last 6 columns.
  const int w = 120, h = 40, d = -6;
  const ShiftedWall wall = shiftedWall(w, h, d);
  for (SolverBackend solver : {SolverBackend::compact, SolverBackend::fast}) {
    DisparityOptions options;
    options.costs.labelCount = 16;
    options.costs.minDisparity = -10;
    options.solver = solver;
    options.threads = 2;
    const DisparityMap map = disparityMap(viewOf(wall.left), viewOf(wall.right), options);
    ASSERT_EQ(map.width, w);
    ASSERT_EQ(map.height, h);
    long long right = 0, confirmedInside = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * w + x;
        right += map.disparity[i] == d;
        ASSERT_GE(map.disparity[i], -10);
        ASSERT_LE(map.disparity[i], 5);
        if (x - map.disparity[i] >= w) {
          EXPECT_EQ(map.consistent[i], 0) << x << ", " << y;
        }
        if (x < w + d) confirmedInside += map.consistent[i];
      }
    }
    EXPECT_GT(right, static_cast<long long>(w) * h * 95 / 100) << static_cast<int>(solver);
    EXPECT_GT(confirmedInside, static_cast<long long>(w + d) * h * 9 / 10) << static_cast<int>(solver);
    // The last columns match beyond the right image: none is confirmed.
    for (int y = 0; y < h; ++y)
      for (int x = w + d; x < w; ++x) EXPECT_EQ(map.consistent[static_cast<std::size_t>(y) * w + x], 0) << x;
  }
}

TEST(NegativeRange, RangeFromZeroIsUntouched) {
  // The shifted solve is only for ranges below 0: a range from 0 gives
  // the same bits whether or not a range below 0 was solved before in the
  // same workspace.
  const ShiftedWall wall = shiftedWall(90, 30, 4);
  DisparityOptions options;
  options.costs.labelCount = 12;
  options.threads = 2;
  const DisparityMap fresh = disparityMap(viewOf(wall.left), viewOf(wall.right), options);
  DisparityWorkspace workspace;
  DisparityOptions below = options;
  below.costs.minDisparity = -3;
  disparityMap(viewOf(wall.left), viewOf(wall.right), below, workspace);
  const DisparityMap again = disparityMap(viewOf(wall.left), viewOf(wall.right), options, workspace);
  EXPECT_EQ(again.disparity, fresh.disparity);
  EXPECT_EQ(again.consistent, fresh.consistent);
  EXPECT_EQ(again.refined, fresh.refined);
}

// The fraction of pixels in `counted` whose disparity is more than 1 off.
double badOverOne(const DisparityMap& map, const std::vector<double>& truth, const std::vector<std::uint8_t>& counted,
                  double offset) {
  long long bad = 0, all = 0;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    if (!counted[i]) continue;
    ++all;
    bad += std::fabs(map.refined[i] + offset - truth[i]) > 1.0;
  }
  return 100.0 * static_cast<double>(bad) / static_cast<double>(all);
}

TEST(NegativeRange, VergedPairScoresAsTheSamePairShiftedToStartAtZero) {
  // The scene with disparities 0 .. 80 and the same scene moved 40 pixels
  // nearer the verged cameras' crossing: -40 .. 40. The left views are the
  // same; the right view is moved by 40 pixels.
  const int w = 400, h = 300, shift = 40;
  for (std::uint64_t seed : {3u, 11u}) {
    const StereoScene scene = makeSyntheticScene(w, h, 81, seed);
    StereoScene verged = scene;
    for (ScenePlane& plane : verged.planes) plane.base -= shift;
    const RenderedPair shifted = renderScene(scene);
    const RenderedPair crossed = renderScene(verged);
    ASSERT_EQ(crossed.left.pixels, shifted.left.pixels);
    // The pixels both pairs see in the right view.
    std::vector<std::uint8_t> counted(shifted.disparity.size());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * w + x;
        const double d = shifted.disparity[i];
        counted[i] = d >= 0.0 && x - d + shift < w - 0.5;
      }
    DisparityOptions options;
    options.costs.labelCount = 81;
    options.threads = 4;
    const DisparityMap fromZero = disparityMap(viewOf(shifted.left), viewOf(shifted.right), options);
    options.costs.minDisparity = -shift;
    const DisparityMap belowZero = disparityMap(viewOf(crossed.left), viewOf(crossed.right), options);
    const double bad = badOverOne(fromZero, shifted.disparity, counted, 0.0);
    const double badVerged = badOverOne(belowZero, shifted.disparity, counted, shift);
    EXPECT_NEAR(badVerged, bad, 0.1) << "seed " << seed;
    EXPECT_LT(bad, 5.0) << "seed " << seed;
  }
}

TEST(NegativeRange, CommandWritesNegativeDisparitiesAndScalesThePictureAsBefore) {
  WorkFolder folder;
  const int w = 80, h = 24, d = -5;
  const ShiftedWall wall = shiftedWall(w, h, d);
  ASSERT_TRUE(cv::imwrite((folder / "left.png").string(), cv::Mat(h, w, CV_8UC1, const_cast<std::uint8_t*>(wall.left.pixels.data()))));
  ASSERT_TRUE(cv::imwrite((folder / "right.png").string(), cv::Mat(h, w, CV_8UC1, const_cast<std::uint8_t*>(wall.right.pixels.data()))));
  const ToolRun run = runCosts(folder, "disparity left.png right.png --labels 12 --min-disparity -8 --out run");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Disparities -8 to 3 for 80 x 24 pixels"), std::string::npos) << run.out;
  // labels.txt: the disparities themselves, "%d  " per pixel.
  std::istringstream text(folder.read("run/labels.txt"));
  long long found = 0, values = 0;
  for (int value = 0; text >> value; ++values) found += value == d;
  EXPECT_EQ(values, static_cast<long long>(w) * h);
  EXPECT_GT(found, values * 9 / 10);
  EXPECT_NE(folder.read("run/labels.txt").find("-5  -5  "), std::string::npos);
  // disparity.png: disparity x 85 (255 / 3), saturated at 0 below it.
  const cv::Mat grey = cv::imread((folder / "run/disparity.png").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(grey.type(), CV_8UC1);
  EXPECT_NE(run.out.find("(disparity x 85: near is bright)"), std::string::npos) << run.out;
  EXPECT_EQ(cv::countNonZero(grey), 0);
  // stereo keeps its range from 0 (its table's labels are the console
  // tool's).
  const ToolRun stereo = runCosts(folder, "stereo left.png right.png --labels 12 --min-disparity -8 --out table");
  EXPECT_NE(stereo.status, 0);
  EXPECT_NE(stereo.err.find("--min-disparity: Value -8 not in range 0 to 65535"), std::string::npos) << stereo.err;
  EXPECT_FALSE(folder.exists("table"));
}

class RangeRefused : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(RangeRefused, OneLineNamingTheValuesAndNothingWritten) {
  WorkFolder folder;
  const ShiftedWall wall = shiftedWall(40, 10, 0);
  ASSERT_TRUE(cv::imwrite((folder / "l.png").string(), cv::Mat(10, 40, CV_8UC1, const_cast<std::uint8_t*>(wall.left.pixels.data()))));
  ASSERT_TRUE(cv::imwrite((folder / "r.png").string(), cv::Mat(10, 40, CV_8UC1, const_cast<std::uint8_t*>(wall.right.pixels.data()))));
  expectRefused(folder, GetParam());
  // The tool's own refusals are one line (the parser's add where to find help).
  const ToolRun run = runCosts(folder, GetParam().arguments);
  if (std::string(GetParam().message).rfind("quillmar-costs: ", 0) == 0) {
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Disparity, RangeRefused,
    ::testing::Values(
        ArgumentCase{"RightOfTheImage", "disparity l.png r.png --labels 8 --min-disparity 40 --out out",
                     "quillmar-costs: disparities 40 to 47 do not fit an image 40 pixels wide: every match would "
                     "lie outside it (the range must reach into -39 to 39)"},
        ArgumentCase{"LeftOfTheImage", "disparity l.png r.png --labels 8 --min-disparity -47 --out out",
                     "quillmar-costs: disparities -47 to -40 do not fit an image 40 pixels wide"},
        ArgumentCase{"BelowTheLowest", "disparity l.png r.png --labels 8 --min-disparity -65536 --out out",
                     "--min-disparity: Value -65536 not in range -65535 to 65535"}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quillmar::testing

namespace quillmar::testing {
namespace {

// ---------------------------------------------------------------------------
// Ranges wider than the full solve takes: the narrowed solve.

// The fraction of pixels with truth whose whole disparity is more than 1 off.
double badOverOneWhole(const DisparityMap& map, const std::vector<double>& truth) {
  long long bad = 0, all = 0;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    if (truth[i] < 0.0) continue;
    ++all;
    bad += std::fabs(map.disparity[i] - truth[i]) > 1.0;
  }
  return 100.0 * static_cast<double>(bad) / static_cast<double>(all);
}

TEST(NarrowedSolve, ScoresAsTheFullSolveOnSmallPairs) {
  // The synthetic scenes with every label on the full grid and narrowed
  // (2 x 2 tiles); also a range below 0. The tiles' crops lie on the
  // solver's coarsest blocks of the full solve's grid, so that the narrowed
  // map keeps to the full one almost everywhere (crops anywhere: 0.15 to
  // 0.31 % of the pixels of the boxes and the slanted plane more than one
  // off; on the blocks 0.05 to 0.12 %).
  struct Case {
    const char* scene;
    int labels, minDisparity;
  };
  for (const Case& c : {Case{"boxes", 64, 0}, Case{"slanted", 48, 0}, Case{"ground", 64, 0}, Case{"boxes", 64, -20}}) {
    StereoScene scene;
    ASSERT_TRUE(makeNamedScene(c.scene, 450, 375, c.labels, 9, scene));
    for (ScenePlane& plane : scene.planes) plane.base += c.minDisparity;
    const RenderedPair pair = renderScene(scene);
    std::vector<double> truth = pair.disparity;
    if (c.minDisparity < 0) {
      // The renderer marks unknown pixels below 0; these are all known.
      const RenderedPair unshifted = [&] {
        StereoScene from = scene;
        for (ScenePlane& plane : from.planes) plane.base -= c.minDisparity;
        return renderScene(from);
      }();
      for (std::size_t i = 0; i < truth.size(); ++i)
        truth[i] = unshifted.disparity[i] < 0.0 ? -1.0 : unshifted.disparity[i] + c.minDisparity;
    }
    DisparityOptions options;
    options.costs.labelCount = c.labels;
    options.costs.minDisparity = c.minDisparity;
    options.threads = 4;
    options.rangeSolve = RangeSolve::full;
    const DisparityMap full = disparityMap(viewOf(pair.left), viewOf(pair.right), options);
    options.rangeSolve = RangeSolve::narrowed;
    DisparityWorkspace workspace;
    const DisparityMap narrowed = disparityMap(viewOf(pair.left), viewOf(pair.right), options, workspace);
    ASSERT_EQ(narrowed.width, 450);
    ASSERT_EQ(narrowed.disparity.size(), full.disparity.size());
    for (int d : narrowed.disparity) {
      ASSERT_GE(d, c.minDisparity);
      ASSERT_LT(d, c.minDisparity + c.labels);
    }
    const double fullBad = badOverOneWhole(full, truth), narrowedBad = badOverOneWhole(narrowed, truth);
    EXPECT_LE(narrowedBad, fullBad + 0.2) << c.scene << " from " << c.minDisparity;
    EXPECT_LT(fullBad, 10.0) << c.scene;
    std::size_t apart = 0;
    for (std::size_t i = 0; i < full.disparity.size(); ++i) apart += std::abs(narrowed.disparity[i] - full.disparity[i]) > 1;
    EXPECT_LT(100.0 * static_cast<double>(apart) / static_cast<double>(full.disparity.size()), 0.13)
        << c.scene << " from " << c.minDisparity;
    // The workspace served the coarse map and the tiles: a second call in
    // it gives the same bits.
    const DisparityMap again = disparityMap(viewOf(pair.left), viewOf(pair.right), options, workspace);
    EXPECT_EQ(again.refined, narrowed.refined) << c.scene;
    EXPECT_EQ(again.consistent, narrowed.consistent) << c.scene;
  }
}

// A wall at 300 and boxes at 420 and 560 on random dots: 600 disparities.
StereoScene wideRangeScene(int w, int h) {
  StereoScene scene;
  scene.width = w;
  scene.height = h;
  ScenePlane wall;
  wall.base = 300;
  wall.slopeY = 20.0 / h;
  wall.left = -1e9;
  wall.right = 1e9;
  wall.top = 0;
  wall.bottom = h;
  wall.textureSeed = 5;
  scene.planes.push_back(wall);
  ScenePlane box = wall;
  box.slopeY = 0;
  box.base = 420;
  box.left = 0.55 * w;
  box.right = 0.8 * w;
  box.top = 0.2 * h;
  box.bottom = 0.7 * h;
  box.textureSeed = 6;
  scene.planes.push_back(box);
  box.base = 560;
  box.left = 0.75 * w;
  box.right = 0.95 * w;
  box.top = 0.5 * h;
  box.bottom = 0.9 * h;
  box.textureSeed = 7;
  scene.planes.push_back(box);
  return scene;
}

TEST(NarrowedSolve, SixHundredDisparitiesComeOutRightAndAsText) {
  const int w = 1000, h = 160;
  const RenderedPair pair = renderScene(wideRangeScene(w, h));
  DisparityOptions options;
  options.costs.labelCount = 600;
  options.threads = 4;
  EXPECT_EQ(validate(options), "");
  EXPECT_TRUE(solvesNarrowed(options, w, h));
  const DisparityMap map = disparityMap(viewOf(pair.left), viewOf(pair.right), options);
  EXPECT_LT(badOverOneWhole(map, pair.disparity), 1.0);
  // The full solve does not take it.
  options.rangeSolve = RangeSolve::full;
  EXPECT_EQ(validate(options),
            "labels must be 1 to 256 for the full-range solve, not 600 (the narrowed solve takes up to 4096)");

  // The command: labels.txt holds the disparities above 255 themselves.
  WorkFolder folder;
  ASSERT_TRUE(cv::imwrite((folder / "left.png").string(), cv::Mat(h, w, CV_8UC1, const_cast<std::uint8_t*>(pair.left.pixels.data()))));
  ASSERT_TRUE(cv::imwrite((folder / "right.png").string(), cv::Mat(h, w, CV_8UC1, const_cast<std::uint8_t*>(pair.right.pixels.data()))));
  const ToolRun run = runCosts(folder, "disparity left.png right.png --labels 600 --out run");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Disparities 0 to 599 for 1000 x 160 pixels"), std::string::npos) << run.out;
  std::istringstream text(folder.read("run/labels.txt"));
  std::vector<int> written;
  for (int value = 0; text >> value;) written.push_back(value);
  EXPECT_EQ(written, map.disparity);

  // What the narrowed solve needs grows with the pair, not with the range:
  // under a tenth of the full solve's figure for the same labels.
  // Tiles solved at once add their workspaces up to the lanes' budget,
  // which grows with the pair from kFullSolveBudget to twice it.
  const auto narrowedBytes = narrowedDisparityMemoryBytes(4000, 3000, 1024, true, 15);
  const auto oneLaneBytes = narrowedDisparityMemoryBytes(4000, 3000, 1024, true, 1);
  const auto fullBytes = compactWorkspaceBytes(4000, 3000, 256, true);
  ASSERT_TRUE(narrowedBytes && oneLaneBytes && fullBytes);
  EXPECT_LT(*narrowedBytes, *fullBytes * 4 / 10);
  EXPECT_LT(*oneLaneBytes, *narrowedBytes);
  EXPECT_LE(*narrowedBytes - *oneLaneBytes, tileLanesBudget(4000, 3000));
  EXPECT_EQ(tileLanesBudget(640, 480), kFullSolveBudget);
  EXPECT_EQ(tileLanesBudget(4000, 3000), 2 * kFullSolveBudget);
  EXPECT_EQ(narrowedDisparityMemoryBytes(4000, 3000, 1024, true, 15),
            narrowedDisparityMemoryBytes(4000, 3000, 4096, true, 15));

  // A pair that does not fit even narrowed: one line with the figures,
  // nothing written.
  std::filesystem::create_directories(folder / "cg/proc");
  folder.write("cg/proc/meminfo", "MemTotal: 24678064 kB\nMemAvailable: 10240 kB\n");
  const ToolRun refused =
      folder.run("/bin/sh", "-c 'QUILLMAR_CGROUP_ROOT=cg exec \"" + kCosts + "\" disparity left.png right.png --labels 600 --out small'");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("quillmar-costs: not enough memory for 1000 x 160 pixels with 600 labels: about ", 0), 0u)
      << refused.err;
  EXPECT_NE(refused.err.find(" MiB needed, 10 MiB left to this process\n"), std::string::npos) << refused.err;
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1);
  EXPECT_FALSE(folder.exists("small"));
}

// automatic narrows above kMaxLabels and where the full solve's estimate
// passes kFullSolveBudget; today's pairs keep the full solve.
TEST(NarrowedSolve, AutomaticNarrowsOnlyAboveTheLabelsOrTheMemoryBudget) {
  struct Case {
    int width, height, labels, minDisparity;
    bool narrowed;
  };
  for (const Case& c : {Case{450, 375, 60, 0, false},    // Teddy
                        Case{1242, 375, 192, 0, false},  // KITTI
                        Case{1242, 375, 256, 0, false},
                        Case{1280, 720, 128, 0, false},
                        Case{1280, 720, 128, -40, false},
                        Case{1000, 160, 600, 0, true},  // above kMaxLabels, however small
                        Case{1920, 1080, 128, 0, true},
                        Case{2880, 1920, 256, 0, true},
                        Case{4000, 3000, 64, 0, true}}) {
    DisparityOptions options;
    options.costs.labelCount = c.labels;
    options.costs.minDisparity = c.minDisparity;
    EXPECT_EQ(solvesNarrowed(options, c.width, c.height), c.narrowed) << c.width << " x " << c.height << " x " << c.labels;
    if (c.labels <= 256) {  // the full solve's most
      const auto full = disparityMemoryBytes(disparitySolvedWidth(c.width, options.costs), c.height, c.labels, true);
      ASSERT_TRUE(full);
      EXPECT_EQ(*full > kFullSolveBudget, c.narrowed) << c.width << " x " << c.height << " x " << c.labels;
    }
    // The asked solve is kept whatever the size.
    options.rangeSolve = RangeSolve::full;
    EXPECT_FALSE(solvesNarrowed(options, c.width, c.height));
    options.rangeSolve = RangeSolve::narrowed;
    EXPECT_TRUE(solvesNarrowed(options, c.width, c.height));
  }
}

// The tiles are solved in parallel lanes: the map's bits do not depend on
// the threads, over a grid of 3 x 3 tiles with bands of several widths and
// tiles solved with two bands (the boxes lie beyond one band's reach of
// the wall).
TEST(NarrowedSolve, SameBitsAtAnyThreadCount) {
  const int w = 700, h = 700;  // 3 x 3 tiles
  const RenderedPair pair = renderScene(wideRangeScene(w, h));
  DisparityOptions options;
  options.costs.labelCount = 600;
  std::vector<DisparityMap> maps;
  for (int threads : {1, 3, 15}) {
    options.threads = threads;
    maps.push_back(disparityMap(viewOf(pair.left), viewOf(pair.right), options));
  }
  EXPECT_LT(badOverOneWhole(maps[0], pair.disparity), 1.0);
  for (std::size_t k = 1; k < maps.size(); ++k) {
    EXPECT_EQ(maps[k].disparity, maps[0].disparity) << k;
    EXPECT_EQ(maps[k].refined, maps[0].refined) << k;
    EXPECT_EQ(maps[k].consistent, maps[0].consistent) << k;
  }
  // A workspace kept from a smaller pair serves as well.
  DisparityWorkspace workspace;
  options.threads = 3;
  options.rangeSolve = RangeSolve::narrowed;
  options.costs.labelCount = 64;
  disparityMap(viewOf(pair.left), viewOf(pair.left), options, workspace);
  options.costs.labelCount = 600;
  options.rangeSolve = RangeSolve::automatic;
  const DisparityMap again = disparityMap(viewOf(pair.left), viewOf(pair.right), options, workspace);
  EXPECT_EQ(again.refined, maps[0].refined);
  EXPECT_EQ(again.consistent, maps[0].consistent);
}

}  // namespace
}  // namespace quillmar::testing

// quillmar-costs' commands: the tables and settings they write, the
// synthetic scenes, the scoring, its command line, and the round trip
// through quillmar. The units below them have tests of their own
// (cost_table_writer_test, matching_cost_test, synthetic_scene_test, ...).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tools/quillmar/settings.h"
#include "tools/quillmar-costs/cost_range.h"
#include "io/cost_table_writer.h"
#include "evaluation/disparity_score.h"
#include "io/grey_image.h"
#include "stereo/matching_cost.h"
#include "restoration/restoration.h"
#include "settings/settings_writer.h"
#include "evaluation/synthetic_scene.h"
#include "tests/support/cost_table_text.h"
#include "tests/support/costs_tool.h"
#include "tests/support/run_tool.h"

namespace quillmar::testing {
namespace {

// ---------------------------------------------------------------------------
// Reading back what the tool writes (tables: tests/support/cost_table_text.h).

// The label of least cost at each pixel (the lowest one on ties).
std::vector<int> cheapestLabels(const Table& table) {
  std::vector<int> labels(table.pixels);
  for (int i = 0; i < table.pixels; ++i) {
    const float* costs = table.values.data() + static_cast<std::size_t>(i) * table.perPixel;
    int best = 0;
    for (int l = 1; l < table.perPixel; ++l) {
      if (costs[l] < costs[best]) best = l;
    }
    labels[i] = best;
  }
  return labels;
}

GreyImage readImage(const WorkFolder& folder, const std::string& name) {
  GreyImage image;
  EXPECT_TRUE(readGreyImage((folder / name).string(), image)) << name;
  return image;
}

// ---------------------------------------------------------------------------
// Synthetic scenes.

// The ground truth the tool writes is what the images show: where the
// truth is a whole disparity d (the boxes, and the background where its
// slant passes a whole value), right pixel x - d repeats left pixel x.
TEST(SyntheticCommand, GroundTruthMatchesTheImagesItComesWith) {
  WorkFolder folder;
  ToolRun run = runCosts(folder, "synthetic --size 120x90 --labels 16 --seed 4 --out out");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Wrote out/left.png, out/right.png and out/truth.png (disparity x 17, score with --scale 17)\n"
            "Wrote out/cost.txt (120 x 90 pixels, 16 labels), out/bound.txt and out/Quillmar.ini\n");
  const GreyImage left = readImage(folder, "out/left.png");
  const GreyImage right = readImage(folder, "out/right.png");
  TruthImage truth;
  ASSERT_TRUE(readTruthImage((folder / "out/truth.png").string(), truth));
  ASSERT_EQ(truth.width, 120);
  ASSERT_EQ(truth.height, 90);
  ASSERT_EQ(left.width, 120);
  ASSERT_EQ(right.height, 90);

  double atTruth = 0.0, offByOne = 0.0;
  int known = 0, whole = 0;
  for (int y = 0; y < 90; ++y) {
    for (int x = 0; x < 120; ++x) {
      const int value = truth.values[static_cast<std::size_t>(y) * 120 + x];
      if (value == 0) continue;
      ++known;
      if (value % 17 != 0 || x - value / 17 - 1 < 0) continue;
      const int d = value / 17;
      ++whole;
      atTruth += std::abs(left.at(x, y) - right.at(x - d, y));
      offByOne += std::abs(left.at(x, y) - right.at(x - d - 1, y));
    }
  }
  EXPECT_GT(known, 120 * 90 * 6 / 10);
  ASSERT_GT(whole, 120 * 90 / 5);
  // Where the slant is within 1/34 pixel of a whole value, interpolating
  // between random dots costs a grey level or two; a wrong match dozens.
  EXPECT_LT(atTruth / whole, 2.0);
  EXPECT_GT(offByOne / whole, 40.0);
}

TEST(SyntheticCommand, SameSeedSameFilesAndTheTableIsWhatStereoMakes) {
  WorkFolder folder;
  ASSERT_EQ(runCosts(folder, "synthetic --size 64x48 --labels 8 --seed 9 --out a").status, 0);
  ASSERT_EQ(runCosts(folder, "synthetic --size 64x48 --labels 8 --seed 9 --out b").status, 0);
  ASSERT_EQ(runCosts(folder, "synthetic --size 64x48 --labels 8 --seed 10 --out c").status, 0);
  for (const char* name : {"left.png", "right.png", "truth.png", "cost.txt", "bound.txt", "Quillmar.ini"}) {
    EXPECT_EQ(folder.read(std::string("a/") + name), folder.read(std::string("b/") + name)) << name;
  }
  EXPECT_NE(folder.read("a/left.png"), folder.read("c/left.png"));

  ToolRun stereo = runCosts(folder, "stereo a/left.png a/right.png --labels 8 --out s");
  ASSERT_EQ(stereo.status, 0) << stereo.err;
  EXPECT_EQ(folder.read("s/cost.txt"), folder.read("a/cost.txt"));
  EXPECT_EQ(folder.read("s/bound.txt"), folder.read("a/bound.txt"));
  EXPECT_EQ(folder.read("s/Quillmar.ini"), folder.read("a/Quillmar.ini"));
  Table table;
  EXPECT_TRUE(parseTable(folder.read("a/cost.txt"), 64 * 48, 8, table));
}

// ---------------------------------------------------------------------------
// stereo on a pair whose disparity is known exactly: a background at
// disparity 2 and a square in front at disparity 6.

struct KnownPair {
  int width = 64, height = 40;
  std::vector<int> disparity;
};

KnownPair writeTwoPlanePair(const WorkFolder& folder) {
  KnownPair pair;
  const int w = pair.width, h = pair.height;
  GreyImage right = makeGreyImage(w, h), left = makeGreyImage(w, h);
  SplitMix64 generator{2024};
  for (auto& value : right.pixels) value = static_cast<std::uint8_t>(nextRandom(generator) >> 56);
  pair.disparity.assign(static_cast<std::size_t>(w) * h, 2);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int& d = pair.disparity[static_cast<std::size_t>(y) * w + x];
      if (x >= 20 && x < 44 && y >= 10 && y < 30) d = 6;
      // Left pixel x shows what the right camera sees at x - d.
      left.pixels[static_cast<std::size_t>(y) * w + x] =
          x - d >= 0 ? right.at(x - d, y) : static_cast<std::uint8_t>(nextRandom(generator) >> 56);
    }
  }
  EXPECT_TRUE(writeGreyImage((folder / "left.png").string(), left));
  EXPECT_TRUE(writeGreyImage((folder / "right.png").string(), right));
  return pair;
}

struct StereoCase {
  const char* name;
  const char* options;
  double leastRight;  // fraction of matchable pixels whose cheapest label is the true one
};

void PrintTo(const StereoCase& c, std::ostream* os) { *os << c.name; }

class StereoCommand : public ::testing::TestWithParam<StereoCase> {};

TEST_P(StereoCommand, TrueDisparityIsFreeAndMostlyTheCheapest) {
  WorkFolder folder;
  const KnownPair pair = writeTwoPlanePair(folder);
  ToolRun run = runCosts(folder, std::string("stereo left.png right.png --labels 8 --out run ") + GetParam().options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Wrote run/cost.txt (64 x 40 pixels, 8 labels) and run/Quillmar.ini\n");
  Table table;
  ASSERT_TRUE(parseTable(folder.read("run/cost.txt"), pair.width * pair.height, 8, table));
  const std::vector<int> cheapest = cheapestLabels(table);
  int matchable = 0, right = 0;
  for (int y = 0; y < pair.height; ++y) {
    for (int x = 6; x < pair.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * pair.width + x;
      ++matchable;
      EXPECT_EQ(table.values[i * 8 + pair.disparity[i]], 0.0f) << "pixel " << x << ", " << y;
      if (cheapest[i] == pair.disparity[i]) ++right;
    }
  }
  EXPECT_GE(static_cast<double>(right) / matchable, GetParam().leastRight);
}

// Random dots tie with the true match by chance, about once in 128 per
// label for the plain difference. Birchfield-Tomasi forgives any grey level
// between a pixel's half-way neighbours, so about a third of the labels tie
// at zero and the lowest of them is taken; measured 27 % right.
INSTANTIATE_TEST_SUITE_P(Dissimilarities, StereoCommand,
                         ::testing::Values(StereoCase{"plain", "--cost ad --no-bounds", 0.9},
                                           StereoCase{"birchfield_tomasi", "--bt --no-bounds", 0.2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StereoCommandOptions, TruncationWeightAndSettingsFile) {
  WorkFolder folder;
  const KnownPair pair = writeTwoPlanePair(folder);
  ToolRun run =
      runCosts(folder, "stereo left.png right.png --labels 8 --cost ad --no-bounds --truncate 12 --weight 0.5 --out run");
  ASSERT_EQ(run.status, 0) << run.err;
  Table table;
  ASSERT_TRUE(parseTable(folder.read("run/cost.txt"), pair.width * pair.height, 8, table));
  float largest = 0.0f;
  for (float cost : table.values) {
    largest = std::max(largest, cost);
    EXPECT_EQ(cost * 2.0f, std::floor(cost * 2.0f)) << "whole grey differences times 0.5";
  }
  EXPECT_EQ(largest, 6.0f);
  EXPECT_EQ(folder.read("run/Quillmar.ini"),
            "; Stereo matching costs made by quillmar-costs: label l is disparity l.\n"
            "[bp]\nimgW=64\nimgH=40\nimgLevel=8\niterate=10\nc_cost=3\nd_cost=9\n"
            "datacostFile=cost.txt\noutTxt=labels.txt\noutImg=labels.png\n");
}

// ---------------------------------------------------------------------------
// restore on a flat grey image with noise.

GreyImage flatNoisyImage(int w, int h, int grey, int spread) {
  GreyImage image = makeGreyImage(w, h);
  SplitMix64 generator{99};
  for (auto& value : image.pixels) {
    value = static_cast<std::uint8_t>(grey - spread + static_cast<int>(nextRandom(generator) % (2 * spread + 1)));
  }
  return image;
}

TEST(RestoreCommand, CheapestLevelIsTheNearestGrey) {
  WorkFolder folder;
  const GreyImage image = flatNoisyImage(32, 24, 128, 10);
  ASSERT_TRUE(writeGreyImage((folder / "noisy.png").string(), image));
  ToolRun run = runCosts(folder, "restore noisy.png --labels 16 --sigma 8 --out run");
  ASSERT_EQ(run.status, 0) << run.err;
  Table table;
  ASSERT_TRUE(parseTable(folder.read("run/cost.txt"), 32 * 24, 16, table));
  const std::vector<int> cheapest = cheapestLabels(table);
  for (int i = 0; i < 32 * 24; ++i) {
    const int grey = image.pixels[i];
    // Levels are 17 grey levels apart, so there are no ties.
    int nearest = 0;
    for (int l = 1; l < 16; ++l) {
      if (std::abs(grey - 17 * l) < std::abs(grey - 17 * nearest)) nearest = l;
    }
    EXPECT_EQ(cheapest[i], nearest) << "grey " << grey;
    const float d = static_cast<float>(grey) - 136.0f;
    EXPECT_EQ(table.values[static_cast<std::size_t>(i) * 16 + 8], d * d);
  }
  EXPECT_EQ(folder.read("run/Quillmar.ini"),
            "; Restoration costs made by quillmar-costs: label l is grey level l * 255 / 15.\n"
            // lambda = 0.56 * 8^1.25 = 7.534 per grey level: c = 17 lambda, d = 48 lambda.
            "[bp]\nimgW=32\nimgH=24\nimgLevel=16\niterate=10\nc_cost=128.08534\nd_cost=361.65274\n"
            "datacostFile=cost.txt\noutTxt=labels.txt\noutImg=labels.png\n");
}

// ---------------------------------------------------------------------------
// Scoring.

TEST(ScoreCommand, PrintsBadFractionAndMeanError) {
  WorkFolder folder;
  folder.write("labels.txt", "1  2  3  4  \r\n5  6  7  8  \r\n9  10  11  12  \r\n");
  GreyImage truth = makeGreyImage(4, 3);
  const std::uint8_t values[] = {4, 0, 12, 24, 20, 22, 40, 34, 0, 40, 44, 47};
  std::memcpy(truth.pixels.data(), values, sizeof values);
  ASSERT_TRUE(writeGreyImage((folder / "truth.png").string(), truth));
  ToolRun run = runCosts(folder, "score labels.txt truth.png --scale 4");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "bad pixels (|error| > 1): 0.2000 (2 of 10)\nmean absolute error: 0.625\n"
            "bad pixels at |error| > 0.5, 1, 2, 4:  0.2000  0.2000  0.1000  0.0000\n"
            // The figures added later, after those scripts read by line.
            "bad pixels at |error| > 3: 0.0000\nD1 (|error| > 3 and > 5 % of the truth): 0.0000\n");
  run = runCosts(folder, "score labels.txt truth.png --scale 4 --ignore-border 1");
  EXPECT_EQ(run.out,
            "bad pixels (|error| > 1): 0.5000 (1 of 2)\nmean absolute error: 1.750\n"
            "bad pixels at |error| > 0.5, 1, 2, 4:  0.5000  0.5000  0.5000  0.0000\n"
            // The figures added later, after those scripts read by line.
            "bad pixels at |error| > 3: 0.0000\nD1 (|error| > 3 and > 5 % of the truth): 0.0000\n");
}

// 16-bit maps (disparity x 256, say) are read with their full values.
TEST(ScoreCommand, ReadsSixteenBitGroundTruth) {
  WorkFolder folder;
  folder.write("labels.txt", "3  5  \r\n");
  const std::uint16_t values[] = {3 * 256 + 64, 7 * 256};  // 3.25 and 7
  cv::Mat truth(1, 2, CV_16UC1, const_cast<std::uint16_t*>(values));
  ASSERT_TRUE(cv::imwrite((folder / "truth.png").string(), truth));
  ToolRun run = runCosts(folder, "score labels.txt truth.png --scale 256");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "bad pixels (|error| > 1): 0.5000 (1 of 2)\nmean absolute error: 1.125\n"
            "bad pixels at |error| > 0.5, 1, 2, 4:  0.5000  0.5000  0.0000  0.0000\n"
            // The figures added later, after those scripts read by line.
            "bad pixels at |error| > 3: 0.0000\nD1 (|error| > 3 and > 5 % of the truth): 0.0000\n");
}

// ---------------------------------------------------------------------------
// Command-line errors: a message on standard error, a non-zero status,
// nothing written.

class ArgumentErrors : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentErrors, FailWithAMessageAndWriteNothing) {
  WorkFolder folder;
  const GreyImage image = flatNoisyImage(16, 12, 100, 20);
  ASSERT_TRUE(writeGreyImage((folder / "a.png").string(), image));
  ASSERT_TRUE(writeGreyImage((folder / "b.png").string(), image));
  ASSERT_TRUE(writeGreyImage((folder / "small.png").string(), makeGreyImage(15, 12)));
  folder.write("text.png", "not an image");
  folder.write("labels.txt", "0  1  \r\n");
  folder.write("ragged.txt", "0  1  \r\n1\r\n");
  ASSERT_TRUE(writeGreyImage((folder / "blank.png").string(), makeGreyImage(2, 1)));
  expectRefused(folder, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, ArgumentErrors,
    ::testing::Values(
        ArgumentCase{"no_subcommand", "", "a subcommand is required: stereo, disparity, restore, denoise, synthetic, score or render"},
        ArgumentCase{"unknown_subcommand", "carve a.png",
                     "quillmar-costs: unknown subcommand 'carve': the subcommands are stereo, disparity, restore, "
                     "denoise, synthetic, score or render\n"},
        // A typo names itself and what it most likely meant, before a
        // required option it misspells is reported missing.
        ArgumentCase{"mistyped_subcommand", "disparty a.png b.png --labels 4 --out out",
                     "quillmar-costs: unknown subcommand 'disparty': did you mean 'disparity'?\n"},
        ArgumentCase{"subcommand_begun", "synth --size 16x16 --labels 2 --out out",
                     "unknown subcommand 'synth': did you mean 'synthetic'?"},
        ArgumentCase{"mistyped_flag", "disparity a.png b.png --label 60 --out out",
                     "quillmar-costs: unknown option '--label' of disparity: did you mean '--labels'?\n"},
        ArgumentCase{"mistyped_flag_with_value", "stereo a.png b.png --labels 4 --trunc=3 --out out",
                     "unknown option '--trunc' of stereo: did you mean '--truncate'?"},
        ArgumentCase{"flag_of_another_subcommand", "stereo a.png b.png --labels 4 --subpixel none --out out",
                     "unknown option '--subpixel' of stereo\n"},
        ArgumentCase{"mistyped_top_flag", "--verison", "unknown option '--verison': did you mean '--version'?"},
        ArgumentCase{"labels_missing", "stereo a.png b.png --out out", "--labels is required"},
        ArgumentCase{"out_missing", "stereo a.png b.png --labels 4", "--out is required"},
        ArgumentCase{"no_labels", "stereo a.png b.png --labels 0 --out out", "not in range 1 to 256"},
        ArgumentCase{"too_many_labels", "stereo a.png b.png --labels 257 --out out", "not in range 1 to 256"},
        ArgumentCase{"labels_not_a_number", "stereo a.png b.png --labels many --out out", "--labels"},
        ArgumentCase{"missing_image", "stereo a.png gone.png --labels 4 --out out", "File does not exist: gone.png"},
        ArgumentCase{"not_an_image", "stereo a.png text.png --labels 4 --out out",
                     "cannot read the image 'text.png'"},
        ArgumentCase{"sizes_differ", "stereo a.png small.png --labels 4 --out out",
                     "the left image is 16 x 12 pixels but the right image is 15 x 12"},
        ArgumentCase{"zero_truncation", "stereo a.png b.png --labels 4 --truncate 0 --out out",
                     "--truncate: expected a positive number, not '0'"},
        ArgumentCase{"nan_truncation", "stereo a.png b.png --labels 4 --truncate nan --out out",
                     "--truncate: expected a positive number, not 'nan'"},
        ArgumentCase{"negative_weight", "stereo a.png b.png --labels 4 --weight -1 --out out",
                     "--weight: expected a positive number, not '-1'"},
        ArgumentCase{"restore_one_label", "restore a.png --labels 1 --out out", "not in range 2 to 256"},
        ArgumentCase{"restore_not_an_image", "restore text.png --labels 4 --out out", "cannot read the image"},
        ArgumentCase{"size_malformed", "synthetic --size 64 --labels 8 --out out", "expected WIDTHxHEIGHT"},
        ArgumentCase{"size_too_small", "synthetic --size 4x4 --labels 8 --out out", "expected WIDTHxHEIGHT"},
        ArgumentCase{"synthetic_one_label", "synthetic --size 64x48 --labels 1 --out out", "not in range 2 to 256"},
        ArgumentCase{"synthetic_too_narrow", "synthetic --size 64x48 --labels 60 --out out",
                     "a scene with 60 labels needs an image at least 236 pixels wide"},
        ArgumentCase{"negative_seed", "synthetic --size 64x48 --labels 8 --seed -3 --out out", "--seed"},
        ArgumentCase{"score_sizes_differ", "score labels.txt a.png", "the labels are 2 x 1 but the ground truth is 16 x 12"},
        ArgumentCase{"score_ragged", "score ragged.txt a.png", "line 2 has 1 labels, the first row has 2"},
        ArgumentCase{"score_not_an_image", "score labels.txt text.png", "cannot read 'text.png'"},
        ArgumentCase{"score_zero_scale", "score labels.txt a.png --scale 0", "--scale"},
        ArgumentCase{"score_no_known_pixel", "score labels.txt blank.png", "no known pixel"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, HelpListsTheSubcommands) {
  WorkFolder folder;
  ToolRun run = runCosts(folder, "--help");
  EXPECT_EQ(run.status, 0);
  for (const char* name : {"stereo", "disparity", "restore", "denoise", "synthetic", "score", "render"}) {
    EXPECT_NE(run.out.find(name), std::string::npos) << name;
  }
  run = runCosts(folder, "stereo --help");
  EXPECT_EQ(run.status, 0);
  for (const char* option : {"LEFT", "RIGHT", "--labels", "--min-disparity", "--cost", "--truncate", "--weight",
                             "--census-window", "--bt", "--bounds", "--no-bounds", "--out"}) {
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
}

// ---------------------------------------------------------------------------
// The whole road: synthetic -> quillmar -> score.

double badFraction(const std::string& scoreOutput) {
  const std::string head = "bad pixels (|error| > 1): ";
  if (scoreOutput.compare(0, head.size(), head) != 0) return 1.0;
  return std::atof(scoreOutput.c_str() + head.size());
}

// Over seeds 1 to 30 at this size the worst run left 0.83 % of the known
// pixels off by more than one (median 0.18 %; the plain grey difference:
// 1.1 %, median 0.12 %); choosing the cheapest label alone leaves about
// 48 %, so 2 % passes every healthy run and fails a broken table, solver or
// label file.
constexpr double kRoundTripBound = 0.02;

class RoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(RoundTrip, SyntheticSolvedByQuillmarScoresUnderTheBound) {
  WorkFolder folder;
  ToolRun made = runCosts(folder, "synthetic --size 160x120 --labels 16 --seed " + std::to_string(GetParam()) +
                                      " --out .");
  ASSERT_EQ(made.status, 0) << made.err;
  ToolRun solved = folder.run();
  ASSERT_EQ(solved.status, 0);
  ASSERT_EQ(solved.out, completeRunOutput("cost.txt", 10, "labels.txt", "labels.png"));
  ToolRun score = runCosts(folder, "score labels.txt truth.png --scale 17");
  ASSERT_EQ(score.status, 0) << score.err;
  EXPECT_LT(badFraction(score.out), kRoundTripBound) << score.out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RoundTrip, ::testing::Values(1, 2, 3));

// A flat image with noise comes back as one flat level.
TEST(RoundTripRestore, FlatNoisyImageBecomesOneLevel) {
  WorkFolder folder;
  // Grey 136 is level 8; the smoothness follows the noise, so a flat area
  // halfway between two levels could settle on either.
  ASSERT_TRUE(writeGreyImage((folder / "noisy.png").string(), flatNoisyImage(32, 24, 136, 10)));
  ASSERT_EQ(runCosts(folder, "restore noisy.png --labels 16 --out .").status, 0);
  ASSERT_EQ(folder.run().status, 0);
  LabelGrid labels;
  std::string error;
  ASSERT_TRUE(parseLabelText(folder.read("labels.txt"), labels, error)) << error;
  ASSERT_EQ(labels.width, 32);
  ASSERT_EQ(labels.height, 24);
  for (int label : labels.labels) ASSERT_EQ(label, 8);
}

}  // namespace
}  // namespace quillmar::testing

// quillmar::computeDisparity: the disparities of `quillmar-costs disparity`
// for the same files (colour and grey, with rows that have padding), the
// mask of the pixels both views agree on, and argument errors; and
// quillmar::StereoSolver, which keeps its memory between pairs.
#include "quillmar/stereo.h"

#include <climits>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "imaging/images.h"
#include "stereo/matching_cost.h"
#include "solver/compact_solver.h"
#include "tests/support/costs_tool.h"
#include "tests/support/run_tool.h"

namespace quillmar::testing {
namespace {

// A background at disparity 2 behind a square at disparity 6, every
// surface point with its own colour over the whole 0..255 range (so the
// grey conversion meets every kind of value).
constexpr int kWidth = 64, kHeight = 40, kFront = 6, kBack = 2;
constexpr int kSquareLeft = 24, kSquareRight = 48, kSquareTop = 10, kSquareBottom = 30;

bool inSquare(int x, int y) { return x >= kSquareLeft && x < kSquareRight && y >= kSquareTop && y < kSquareBottom; }

cv::Vec3b surfaceColour(bool front, int u, int y) {
  std::mt19937 random(static_cast<unsigned>((front ? 1 : 2) * 100003 + (u + 100) * 211 + y));
  return cv::Vec3b(static_cast<std::uint8_t>(random() & 255), static_cast<std::uint8_t>(random() & 255),
                   static_cast<std::uint8_t>(random() & 255));
}

void writePair(const WorkFolder& folder) {
  cv::Mat left(kHeight, kWidth, CV_8UC3), right(kHeight, kWidth, CV_8UC3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const bool front = inSquare(x, y);
      left.at<cv::Vec3b>(y, x) = surfaceColour(front, x - (front ? kFront : kBack), y);
      right.at<cv::Vec3b>(y, x) = surfaceColour(inSquare(x + kFront, y), x, y);
    }
  }
  ASSERT_TRUE(cv::imwrite((folder / "left.png").string(), left));
  ASSERT_TRUE(cv::imwrite((folder / "right.png").string(), right));
  cv::Mat leftGrey, rightGrey;
  cv::extractChannel(left, leftGrey, 1);
  cv::extractChannel(right, rightGrey, 1);
  ASSERT_TRUE(cv::imwrite((folder / "left-grey.png").string(), leftGrey));
  ASSERT_TRUE(cv::imwrite((folder / "right-grey.png").string(), rightGrey));
}

// The file's pixels as cv::imread gives them, copied into rows padded by
// 5 bytes so that the stride matters.
struct Pixels {
  std::vector<std::uint8_t> bytes;
  StereoImage image;
};

Pixels readPixels(const WorkFolder& folder, const std::string& name, int flags) {
  const cv::Mat matrix = cv::imread((folder / name).string(), flags);
  EXPECT_FALSE(matrix.empty()) << name;
  Pixels p;
  const std::size_t row = static_cast<std::size_t>(matrix.cols) * matrix.channels(), stride = row + 5;
  p.bytes.assign(stride * matrix.rows, 0xAB);
  for (int y = 0; y < matrix.rows; ++y) std::memcpy(p.bytes.data() + y * stride, matrix.ptr(y), row);
  p.image = StereoImage{p.bytes.data(), matrix.cols, matrix.rows, matrix.channels(), stride};
  return p;
}

// disparity.pfm, top row first.
std::vector<float> readPfm(const WorkFolder& folder, const std::string& name) {
  const std::string pfm = folder.read(name);
  const std::string header = "Pf\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n-1\n";
  EXPECT_EQ(pfm.substr(0, header.size()), header);
  EXPECT_EQ(pfm.size(), header.size() + kWidth * kHeight * 4);
  std::vector<float> values(kWidth * kHeight);
  if (pfm.size() != header.size() + values.size() * 4) return values;
  for (int y = 0; y < kHeight; ++y)
    std::memcpy(values.data() + y * kWidth, pfm.data() + header.size() + (kHeight - 1 - y) * kWidth * 4, kWidth * 4);
  return values;
}

// The share of agreeing pixels as the command prints it.
std::string agreeText(const std::vector<std::uint8_t>& valid) {
  std::size_t agreeing = 0;
  for (std::uint8_t v : valid) agreeing += v;
  char text[32];
  std::snprintf(text, sizeof text, "agree on %.1f %%", 100.0 * agreeing / valid.size());
  return text;
}

// The grey values the tools read from a colour PNG file, exactly: random
// colours and every pure and mixed extreme.
TEST(GreyOfColour, AsOpenCVReadsAColourPngAsGrey) {
  WorkFolder folder;
  cv::Mat colour(64, 96, CV_8UC3);
  cv::randu(colour, 0, 256);
  const cv::Vec3b extremes[] = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {1, 2, 3}, {254, 1, 255}};
  for (int i = 0; i < 7; ++i) colour.at<cv::Vec3b>(0, i) = extremes[i];
  ASSERT_TRUE(cv::imwrite((folder / "colour.png").string(), colour));
  const cv::Mat grey = cv::imread((folder / "colour.png").string(), cv::IMREAD_GRAYSCALE);
  ASSERT_EQ(grey.type(), CV_8UC1);
  ColourImage image;
  image.width = colour.cols;
  image.height = colour.rows;
  image.channels = 3;
  image.pixels.assign(colour.data, colour.data + colour.total() * 3);
  const GreyImage ours = greyOf(image);
  int differ = 0;
  for (int y = 0; y < grey.rows; ++y)
    for (int x = 0; x < grey.cols; ++x) differ += ours.at(x, y) != grey.at<std::uint8_t>(y, x);
  EXPECT_EQ(differ, 0);
}

struct CommandCase {
  const char* name;
  const char* left;
  const char* right;
  int flags;  // how the caller reads the files
  const char* options;
  StereoOptions call;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class SameAsTheCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(SameAsTheCommand, DisparitiesAndTheShareOfAgreeingPixels) {
  const CommandCase& c = GetParam();
  WorkFolder folder;
  writePair(folder);
  const int labels = 9;
  ToolRun run = runCosts(folder, std::string("disparity ") + c.left + " " + c.right + " --labels 9 " + c.options +
                                     " --out run");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<float> expected = readPfm(folder, "run/disparity.pfm");

  const Pixels left = readPixels(folder, c.left, c.flags), right = readPixels(folder, c.right, c.flags);
  const StereoResult result = computeDisparity(left.image, right.image, labels, c.call);
  ASSERT_EQ(result.width, kWidth);
  ASSERT_EQ(result.height, kHeight);
  ASSERT_EQ(result.disparity.size(), expected.size());
  ASSERT_EQ(result.valid.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(result.disparity[i], expected[i]) << "pixel " << i % kWidth << ", " << i / kWidth;
  EXPECT_NE(run.out.find(agreeText(result.valid)), std::string::npos) << run.out;
}

StereoOptions plainFrom1() {
  StereoOptions o;
  o.cost = StereoCost::absoluteDifference;
  o.minDisparity = 1;
  o.bounds = false;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, SameAsTheCommand,
    ::testing::Values(
        CommandCase{"ColourFiles", "left.png", "right.png", cv::IMREAD_COLOR, "", {}},
        CommandCase{"GreyFiles", "left-grey.png", "right-grey.png", cv::IMREAD_GRAYSCALE, "", {}},
        // cv::imread's default gives a grey file three equal channels.
        CommandCase{"GreyFilesReadAsColour", "left-grey.png", "right-grey.png", cv::IMREAD_COLOR, "", {}},
        CommandCase{"PlainDifferenceFromDisparity1", "left.png", "right.png", cv::IMREAD_COLOR,
                    "--cost ad --min-disparity 1 --no-bounds", plainFrom1()}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// The mask: the square's pixels and the open background agree; the strip of
// background left of the square, hidden by it in the right view, does not.
TEST(ComputeDisparity, MaskMarksThePixelsBothViewsAgreeOn) {
  WorkFolder folder;
  writePair(folder);
  const Pixels left = readPixels(folder, "left.png", cv::IMREAD_COLOR);
  const Pixels right = readPixels(folder, "right.png", cv::IMREAD_COLOR);
  const StereoResult result = computeDisparity(left.image, right.image, 9);
  int hidden = 0, hiddenValid = 0, inside = 0, insideValidAndRight = 0;
  for (int y = kSquareTop + 2; y < kSquareBottom - 2; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * kWidth + x;
      if (x >= kSquareLeft - (kFront - kBack) && x < kSquareLeft) {
        ++hidden;
        hiddenValid += result.valid[i];
      }
      if (x >= kSquareLeft + 2 && x < kSquareRight - 2) {
        ++inside;
        insideValidAndRight += result.valid[i] && std::abs(result.disparity[i] - kFront) < 0.5f;
      }
    }
  }
  EXPECT_LE(hiddenValid, hidden / 4) << hiddenValid << " of " << hidden << " hidden pixels agree";
  EXPECT_GE(insideValidAndRight, inside * 9 / 10) << insideValidAndRight << " of " << inside;
}

// The public costs are the cost table's: the same kinds under the names
// --cost takes, in the table's order, and no other name.
TEST(StereoCostNames, AreTheCostTablesNames) {
  std::vector<std::string> tableNames;
  for (const StereoCostEntry& entry : stereoCosts()) {
    tableNames.emplace_back(entry.name);
    const int kind = static_cast<int>(entry.kind);
    StereoCost named = kind == 0 ? StereoCost::absoluteDifference : StereoCost::adCensus;
    EXPECT_TRUE(stereoCostNamed(entry.name, named)) << entry.name;
    EXPECT_EQ(static_cast<int>(named), kind) << entry.name;
  }
  EXPECT_EQ(stereoCostNames(), tableNames);
  StereoCost untouched = StereoCost::absoluteDifference;
  EXPECT_FALSE(stereoCostNamed("AD", untouched));
  EXPECT_FALSE(stereoCostNamed("census", untouched));
  EXPECT_EQ(untouched, StereoCost::absoluteDifference);
  EXPECT_EQ(stereoCostNames().front(), stereoCost(static_cast<StereoCostKind>(StereoOptions{}.cost)).name);
}

struct ArgumentCase {
  const char* name;
  void (*spoil)(StereoImage& left, StereoImage& right, int& labels, StereoOptions& options);
  const char* message;
  bool ofOptions = false;  // the fault is validate's, not the images'
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class ComputeDisparityArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ComputeDisparityArguments, RefusedNamingTheArgument) {
  std::vector<std::uint8_t> pixels(8 * 6 * 3, 100);
  StereoImage left{pixels.data(), 8, 6, 3, 0}, right = left;
  int labels = 4;
  StereoOptions options;
  StereoSolver solver;
  ASSERT_NO_THROW(computeDisparity(left, right, labels, options));
  ASSERT_NO_THROW(solver.computeDisparity(left, right, labels, options));
  StereoResult kept;
  ASSERT_NO_THROW(solver.computeDisparity(left, right, labels, options, kept));
  const StereoResult before = kept;
  const std::uint64_t held = solver.heldBytes();
  GetParam().spoil(left, right, labels, options);
  // The options' faults are validate's own, word for word.
  EXPECT_EQ(validate(options, labels), GetParam().ofOptions ? GetParam().message : "");
  try {
    computeDisparity(left, right, labels, options);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), std::string("quillmar::computeDisparity: ") + GetParam().message);
  }
  // The kept matcher refuses the same way, keeping what it holds.
  try {
    solver.computeDisparity(left, right, labels, options);
    FAIL() << "accepted by StereoSolver";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), std::string("quillmar::computeDisparity: ") + GetParam().message);
  }
  // And into a kept result, which stays as it was.
  try {
    solver.computeDisparity(left, right, labels, options, kept);
    FAIL() << "accepted by StereoSolver into a result";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), std::string("quillmar::computeDisparity: ") + GetParam().message);
  }
  EXPECT_EQ(kept.disparity, before.disparity);
  EXPECT_EQ(kept.valid, before.valid);
  EXPECT_EQ(solver.heldBytes(), held);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComputeDisparityArguments,
    ::testing::Values(
        ArgumentCase{"NullPixels", [](StereoImage& l, StereoImage&, int&, StereoOptions&) { l.pixels = nullptr; },
                     "left.pixels must not be null"},
        ArgumentCase{"NoWidth", [](StereoImage&, StereoImage& r, int&, StereoOptions&) { r.width = 0; },
                     "right.width must be at least 1, not 0"},
        ArgumentCase{"NoHeight", [](StereoImage& l, StereoImage&, int&, StereoOptions&) { l.height = -2; },
                     "left.height must be at least 1, not -2"},
        ArgumentCase{"FourChannels", [](StereoImage& l, StereoImage&, int&, StereoOptions&) { l.channels = 4; },
                     "left.channels must be 1 or 3, not 4"},
        ArgumentCase{"StrideBelowTheRow", [](StereoImage& l, StereoImage&, int&, StereoOptions&) { l.stride = 23; },
                     "left.stride must be 0 or at least 24, not 23"},
        ArgumentCase{"SizesDiffer", [](StereoImage&, StereoImage& r, int&, StereoOptions&) { r.width = 7; },
                     "the left image is 8 x 6 pixels but the right image is 7 x 6"},
        ArgumentCase{"NoLabels", [](StereoImage&, StereoImage&, int& n, StereoOptions&) { n = 0; },
                     "labels must be 1 to 4096, not 0", true},
        ArgumentCase{"TooManyLabels", [](StereoImage&, StereoImage&, int& n, StereoOptions&) { n = 4097; },
                     "labels must be 1 to 4096, not 4097", true},
        ArgumentCase{"MinimumBelowTheRange",
                     [](StereoImage&, StereoImage&, int&, StereoOptions& o) { o.minDisparity = -65536; },
                     "minDisparity must be -65535 to 65535, not -65536", true},
        ArgumentCase{"RangeRightOfTheImage", [](StereoImage&, StereoImage&, int&, StereoOptions& o) { o.minDisparity = 8; },
                     "disparities 8 to 11 do not fit an image 8 pixels wide: every match would lie outside it (the "
                     "range must reach into -7 to 7)"},
        ArgumentCase{"RangeLeftOfTheImage",
                     [](StereoImage&, StereoImage&, int&, StereoOptions& o) { o.minDisparity = -11; },
                     "disparities -11 to -8 do not fit an image 8 pixels wide: every match would lie outside it (the "
                     "range must reach into -7 to 7)"},
        ArgumentCase{"RangeBeyond65535",
                     [](StereoImage&, StereoImage&, int&, StereoOptions& o) { o.minDisparity = 65533; },
                     "minDisparity + labels - 1 must be at most 65535", true},
        ArgumentCase{"NegativeTolerance", [](StereoImage&, StereoImage&, int&, StereoOptions& o) { o.tolerance = -1; },
                     "tolerance must be at least 0, not -1", true},
        ArgumentCase{"NoMedian", [](StereoImage&, StereoImage&, int&, StereoOptions& o) { o.medianWindow = 0; },
                     "medianWindow must be 1 to 255, not 0", true},
        // A window whose count of values overflows, and one past the cap.
        ArgumentCase{"HugeMedian",
                     [](StereoImage&, StereoImage&, int&, StereoOptions& o) { o.medianWindow = INT_MAX; },
                     "medianWindow must be 1 to 255, not 2147483647", true},
        ArgumentCase{"MedianPastTheCap",
                     [](StereoImage&, StereoImage&, int&, StereoOptions& o) { o.medianWindow = 256; },
                     "medianWindow must be 1 to 255, not 256", true},
        ArgumentCase{"NegativeThreads", [](StereoImage&, StereoImage&, int&, StereoOptions& o) { o.threads = -1; },
                     "threads must be 0 (one per core) to 256, not -1", true},
        ArgumentCase{"ThreadsPastThePool",
                     [](StereoImage&, StereoImage&, int&, StereoOptions& o) { o.threads = 1000000; },
                     "threads must be 0 (one per core) to 256, not 1000000", true},
        ArgumentCase{"UnknownCost",
                     [](StereoImage&, StereoImage&, int&, StereoOptions& o) { o.cost = static_cast<StereoCost>(5); },
                     "cost must be one of the stereo costs, not 5", true}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.name); });

// Colour pixels of a w x h pair whose right view is the left one moved by
// shift columns, each of the caller's rows padded by pad bytes.
struct ShiftedPair {
  std::vector<std::uint8_t> left, right;
  StereoImage leftImage, rightImage;
};

ShiftedPair shiftedPair(int w, int h, int channels, int shift, int pad, unsigned seed) {
  std::mt19937 random(seed);
  const int wide = w + shift;
  std::vector<std::uint8_t> scene(static_cast<std::size_t>(wide) * h * channels);
  for (auto& v : scene) v = static_cast<std::uint8_t>(random() & 255);
  ShiftedPair p;
  const std::size_t row = static_cast<std::size_t>(w) * channels, stride = row + pad;
  p.left.assign(stride * h, 0x5A);
  p.right.assign(stride * h, 0xA5);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* sceneRow = scene.data() + static_cast<std::size_t>(y) * wide * channels;
    std::memcpy(p.left.data() + y * stride, sceneRow, row);
    std::memcpy(p.right.data() + y * stride, sceneRow + static_cast<std::size_t>(shift) * channels, row);
  }
  p.leftImage = StereoImage{p.left.data(), w, h, channels, stride};
  p.rightImage = StereoImage{p.right.data(), w, h, channels, stride};
  return p;
}

// One StereoSolver through pairs that shrink and grow, in colour and grey,
// with and without refinement: each result is the free call's, bit for
// bit, also into a result kept across the pairs. Its memory grows to the
// largest pair and stays; release gives it
// back, and the next call still gives the same result. A moved-from
// StereoSolver holds nothing and still works.
TEST(StereoSolver, KeptBetweenPairsSameResultsAsTheFreeCall) {
  struct Case {
    int width, height, channels, shift, pad, labels;
    StereoOptions options;
  };
  StereoOptions whole;
  whole.subpixel = false;
  whole.minDisparity = 2;
  StereoOptions plain;
  plain.cost = StereoCost::absoluteDifference;
  plain.bounds = false;
  plain.threads = 2;
  const Case cases[] = {
      {90, 60, 3, 5, 3, 16, {}},   {30, 20, 1, 3, 0, 6, whole}, {64, 40, 3, 4, 1, 9, plain},
      {100, 70, 1, 6, 2, 20, {}},  {41, 23, 3, 2, 0, 8, {}},
  };
  StereoSolver solver;
  EXPECT_EQ(solver.heldBytes(), 0u);
  std::uint64_t largest = 0;  // the solver's buffers of the largest pair so far, which stay
  StereoResult keptResult;    // reused for every pair, its values from the one before
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const ShiftedPair pair = shiftedPair(c.width, c.height, c.channels, c.shift, c.pad, 7u * c.width + c.height);
    const StereoResult expected = computeDisparity(pair.leftImage, pair.rightImage, c.labels, c.options);
    const StereoResult kept = solver.computeDisparity(pair.leftImage, pair.rightImage, c.labels, c.options);
    solver.computeDisparity(pair.leftImage, pair.rightImage, c.labels, c.options, keptResult);
    for (const StereoResult* got : {&kept, static_cast<const StereoResult*>(&keptResult)}) {
      EXPECT_EQ(got->width, expected.width);
      EXPECT_EQ(got->height, expected.height);
      ASSERT_EQ(got->disparity.size(), expected.disparity.size());
      EXPECT_EQ(std::memcmp(got->disparity.data(), expected.disparity.data(), expected.disparity.size() * 4), 0);
      EXPECT_EQ(got->valid, expected.valid);
    }
    largest = std::max(largest, *compactWorkspaceBytes(c.width, c.height, c.labels, c.options.bounds));
    EXPECT_GE(solver.heldBytes(), largest);
  }
  const ShiftedPair pair = shiftedPair(50, 30, 3, 4, 0, 99);
  const StereoResult expected = computeDisparity(pair.leftImage, pair.rightImage, 12);
  solver.release();
  EXPECT_EQ(solver.heldBytes(), 0u);
  const StereoResult again = solver.computeDisparity(pair.leftImage, pair.rightImage, 12);
  EXPECT_EQ(again.disparity, expected.disparity);
  EXPECT_GT(solver.heldBytes(), 0u);
  StereoSolver moved = std::move(solver);
  EXPECT_GT(moved.heldBytes(), 0u);
  EXPECT_EQ(solver.heldBytes(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from one is empty
  EXPECT_EQ(moved.computeDisparity(pair.leftImage, pair.rightImage, 12).disparity, expected.disparity);
  EXPECT_EQ(solver.computeDisparity(pair.leftImage, pair.rightImage, 12).disparity, expected.disparity);
}

// The kept solver's warnings, from the copies of the images it holds, are
// stereoWarnings' of the same call, on padded rows: a plain pair, one
// whose range ends before its shift, and the views swapped.
TEST(StereoSolver, WarnsAsTheFreeCallFromItsCopies) {
  const ShiftedPair pair = shiftedPair(80, 48, 3, 9, 5, 41);
  struct Case {
    const StereoImage *left, *right;
    int labels;
  };
  const Case cases[] = {{&pair.leftImage, &pair.rightImage, 16},
                        {&pair.leftImage, &pair.rightImage, 5},
                        {&pair.rightImage, &pair.leftImage, 16}};
  StereoSolver solver;
  EXPECT_TRUE(solver.warnings(16, {}, StereoResult{}).empty());  // nothing held yet
  std::size_t warned = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.labels);
    const StereoResult result = solver.computeDisparity(*c.left, *c.right, c.labels);
    const std::vector<std::string> expected = stereoWarnings(*c.left, *c.right, c.labels, {}, result);
    EXPECT_EQ(solver.warnings(c.labels, {}, result), expected);
    warned += expected.size();
  }
  EXPECT_GE(warned, 2u);  // the short range and the swapped views
}

}  // namespace
}  // namespace quillmar::testing

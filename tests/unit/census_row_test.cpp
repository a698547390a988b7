// The blended cost's row codes are the same on every instruction-set path:
// grey and colour pairs, every census window, a minimum disparity, and the
// occlusion prior's rows.
#include "stereo/census_row.h"

#include <gtest/gtest.h>

#include "platform/instruction_sets.h"

#include <random>
#include <vector>

namespace quillmar {
namespace {

// The seed alone fixes the pixels, so a failing row comes back the same on the next run. Seeds 1
// and 2 give the test two unrelated noise images rather than a shifted pair.
ColourImage randomImage(int width, int height, int channels, unsigned seed) {
  ColourImage image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.pixels.resize(static_cast<std::size_t>(width) * height * channels);
  std::mt19937 random(seed);
  for (std::uint8_t& value : image.pixels) value = static_cast<std::uint8_t>(random() & 255);
  return image;
}

StereoView viewOfImage(const ColourImage& image) { return StereoView{image, greyOf(image)}; }

// One combination of inputs; channels is 1 for grey or 3 for colour, and the test derives the
// colour flag of blendedCodesRow from it.
struct PathCase {
  int channels;
  int window;
  int minDisparity;
  bool prior;
};

class CensusPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(CensusPaths, EveryPathGivesTheGenericCodes) {
  if (!machineHas(InstructionSet::popcnt)) GTEST_SKIP() << "the processor has no POPCNT";
  const PathCase& c = GetParam();
  // 37 is no multiple of 8 or 16: blocks of either size leave 5 pixels over, so a row also has a
  // tail to get right.
  const int width = 37, height = 11;
  StereoCostOptions options;
  options.labelCount = 9;
  options.minDisparity = c.minDisparity;
  options.censusWindow = c.window;
  options.occlusionPrior = c.prior;
  const StereoMatcher matcher = makeStereoMatcher(viewOfImage(randomImage(width, height, c.channels, 1)),
                                                  viewOfImage(randomImage(width, height, c.channels, 2)), options);
  // A background of 0 or more marks a pixel that takes the prior's codes. Without one, the prior
  // cases would pass without testing those rows.
  if (c.prior) {
    int leaning = 0;
    for (int b : matcher.background) leaning += b >= 0;
    ASSERT_GT(leaning, 0) << "no pixel takes the prior's codes";
  }
  // One bit for each window pixel except the centre: window 3 gives 8, window 7 gives 48.
  const int bits = c.window * c.window - 1;
  // One row holds a code per pixel and label, here 37 * 9 = 333.
  std::vector<unsigned short> generic(static_cast<std::size_t>(width) * options.labelCount);
  std::vector<unsigned short> fast(generic.size());
  for (const InstructionSet set : machineInstructionSets()) {
    for (int y = 0; y < height; ++y) {
      {
        // The inner block ends this limit before the next one is set, so the two never overlap.
        const ScopedInstructionSetLimit limit(InstructionSet::generic);
        blendedCodesRow(matcher, y, bits, c.channels == 3, generic.data());
      }
      const ScopedInstructionSetLimit limit(set);
      blendedCodesRow(matcher, y, bits, c.channels == 3, fast.data());
      // The kernel's name is read while the limit still holds, so the message names the one chosen
      // under it.
      ASSERT_EQ(fast, generic) << instructionSetName(set) << " (census kernel "
                               << instructionSetName(censusInstructionSet()) << "), row " << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CensusPaths,
                         ::testing::Values(PathCase{1, 3, 0, false}, PathCase{1, 5, 2, false}, PathCase{3, 7, 0, false},
                                           PathCase{3, 7, 3, false}, PathCase{3, 7, 0, true},
                                           PathCase{1, 7, 1, true}));

}  // namespace
}  // namespace quillmar

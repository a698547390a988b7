// Every wide kernel hands its thread back with the upper halves of the
// vector registers clear: a thread left with them in use runs all its later
// SSE code (the host program's, OpenCV's SGBM say) several times slower.
// The processor says which register state is in use (XGETBV with ECX = 1),
// read right after each call on the calling thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "imaging/images.h"
#include "parallel/worker_pool.h"
#include "platform/instruction_sets.h"
#include "stereo/disparity.h"
#include "stereo/subpixel.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace quillmar {
namespace {

#if defined(__x86_64__)
constexpr std::uint64_t kUpperYmm = std::uint64_t{1} << 2;  // bits 255:128 of ymm0-15
constexpr std::uint64_t kUpperZmm = std::uint64_t{1} << 6;  // bits 511:256 of zmm0-15

bool inUseReadable() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
  if (__get_cpuid_max(0, nullptr) < 0xd) return false;
  __cpuid_count(0xd, 1, a, b, c, d);
  return (a & (1u << 2)) != 0;  // XGETBV with ECX = 1
}

std::uint64_t stateInUse() {
  std::uint32_t low, high;
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(1));
  return (std::uint64_t{high} << 32) | low;
}

// Whether this processor reports the upper halves as clear after vzeroupper
// and in use after a ymm write; one that does not cannot say anything here.
bool upperStateTracked() {
  if (!inUseReadable()) return false;
  asm volatile("vpcmpeqd %%ymm0, %%ymm0, %%ymm0" ::: "xmm0");
  const bool setSeen = (stateInUse() & kUpperYmm) != 0;
  asm volatile("vzeroupper" ::: "memory");
  const bool clearSeen = (stateInUse() & kUpperYmm) == 0;
  return setSeen && clearSeen;
}

GreyImage noise(int width, int height, unsigned seed) {
  GreyImage image = makeGreyImage(width, height);
  std::mt19937 random(seed);
  for (auto& p : image.pixels) p = static_cast<std::uint8_t>(random() & 0xff);
  return image;
}

// The left view is the right one moved by three pixels.
StereoView shiftedLeft(const GreyImage& right) {
  GreyImage left = makeGreyImage(right.width, right.height);
  for (int y = 0; y < right.height; ++y)
    for (int x = 0; x < right.width; ++x)
      left.pixels[static_cast<std::size_t>(y) * right.width + x] = right.at(std::max(0, x - 3), y);
  return viewOf(left);
}

TEST(VectorState, WideKernelsReturnWithTheUpperHalvesClear) {
  if (!upperStateTracked()) GTEST_SKIP() << "the processor does not report the vector registers' state";
  const std::uint64_t upper = kUpperYmm | (machineHas(InstructionSet::avx512f) ? kUpperZmm : 0);
  const GreyImage rightGrey = noise(64, 40, 5);
  const StereoView right = viewOf(rightGrey);
  const StereoView left = shiftedLeft(rightGrey);
  const int n = rightGrey.width * rightGrey.height;
  std::vector<int> whole(static_cast<std::size_t>(n));
  std::vector<std::uint8_t> confirmed(static_cast<std::size_t>(n));
  std::vector<float> around(3 * static_cast<std::size_t>(n));
  std::mt19937 random(9);
  for (int i = 0; i < n; ++i) {
    whole[static_cast<std::size_t>(i)] = static_cast<int>(random() % 8);
    confirmed[static_cast<std::size_t>(i)] = (random() % 4) != 0;
    for (int k = 0; k < 3; ++k) around[3 * static_cast<std::size_t>(i) + k] = static_cast<float>(random() % 100);
  }
  ScopedWorkerCount oneThread(1);  // every kernel runs on this thread
  int checked = 0;
  for (InstructionSet set : machineInstructionSets()) {
    if (set < InstructionSet::avx2) continue;
    ScopedInstructionSetLimit limit(set);
    for (SolverBackend backend : {SolverBackend::compact, SolverBackend::fast}) {
      DisparityOptions options;
      options.costs.labelCount = 8;
      options.threads = 1;
      options.solver = backend;
      const DisparityMap map = disparityMap(left, right, options);
      EXPECT_EQ(stateInUse() & upper, 0u) << "disparityMap, " << instructionSetName(set) << ", backend "
                                          << static_cast<int>(backend);
      EXPECT_EQ(map.disparity.size(), static_cast<std::size_t>(n));
    }
    SubpixelOptions refinement;
    const std::vector<float> refined = refineDisparities(whole, confirmed, around, rightGrey.width,
                                                         rightGrey.height, refinement);
    EXPECT_EQ(stateInUse() & upper, 0u) << "refineDisparities, " << instructionSetName(set);
    EXPECT_EQ(refined.size(), static_cast<std::size_t>(n));
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no AVX2 on this machine";
}
#else
TEST(VectorState, WideKernelsReturnWithTheUpperHalvesClear) { GTEST_SKIP() << "x86-64 only"; }
#endif

}  // namespace
}  // namespace quillmar

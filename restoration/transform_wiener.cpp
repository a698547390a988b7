/*
 * Picks the build of the Wiener plane filter that the processor can run, and chains two passes
 * over the same noisy plane, the first's result steering the second's gains.
 */
#include "restoration/transform_wiener.h"

#include "platform/instruction_sets.h"
#include "restoration/transform_wiener_kernel.h"

namespace quillmar {

std::vector<float> transformWiener(const std::vector<std::uint8_t>& noisy, const std::vector<float>& pilot, int width,
                                   int height, double sigma, int blockSize, int step, float zero) {
  // The negated test also catches a NaN sigma; a plane smaller than a block would leave
  // blockStarts calling back() on an empty list.
  if (width < blockSize || height < blockSize || !(sigma > 0.0)) return pilot;
  if (instructionSetAllowed(InstructionSet::avx512f))
    return transformWienerAvx512(noisy, pilot, width, height, sigma, blockSize, step, zero);
  return filterPlaneOfSize(noisy, pilot, width, height, sigma, blockSize, step, zero);
}

std::vector<float> refineRestoration(const std::vector<std::uint8_t>& noisy, const std::vector<float>& pilot, int width,
                                     int height, double sigma, float zero) {
  const std::vector<float> first = transformWiener(noisy, pilot, width, height, sigma, 8, 1, zero);
  if (sigma < kLargeBlockSigma) return transformWiener(noisy, first, width, height, sigma, 8, 1, zero);
  // A plane whose shorter side is 8 to 15 pixels holds no such block, so first comes back
  // unchanged.
  return transformWiener(noisy, first, width, height, sigma, 16, 2, zero);
}

}  // namespace quillmar

// The Wiener step's filter built with -mavx512f (on x86-64); only called
// when the processor runs it and the limit allows it.
#include "restoration/transform_wiener_kernel.h"

namespace quillmar {

std::vector<float> transformWienerAvx512(const std::vector<std::uint8_t>& noisy, const std::vector<float>& pilot,
                                         int width, int height, double sigma, int blockSize, int step, float zero) {
  return filterPlaneOfSize(noisy, pilot, width, height, sigma, blockSize, step, zero);
}

}  // namespace quillmar

#pragma once
// The standard deviation of additive white noise in an 8-bit image, from
// the image alone.
#include <cstddef>
#include <cstdint>

namespace quillmar {

// pixels: one channel of a width x height image; sample (x, y) at
// pixels[y * stride + x * step]. Returns the noise's standard deviation in
// grey levels, 0 for an image smaller than 3 x 3.
//
// Each interior pixel's response to the 3 x 3 mask
//   1 -2  1
//  -2  4 -2
//   1 -2  1
// (a second difference across and down: zero on any plane, 6 sigma standard
// deviation on white noise) is what the noise leaves. Edges and texture
// leave large responses too, so only the pixels whose Sobel gradient is
// among the weakest third are kept: the Sobel masks are odd where this one
// is even, so on pure noise the gradient and the response are independent
// and the choice does not bias the noise's share. Pixels next to a clipped
// value (0 or 255) carry less noise and are left out. The estimate is the
// median absolute response / (0.6745 * 6).
double estimateNoiseSigma(const std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride, int step = 1);

}  // namespace quillmar

#pragma once
// The last step of denoising: an empirical Wiener filter in a sliding
// cosine transform, the belief-propagation result as its pilot. In every
// block (8 x 8 at every position, as denoise runs it) each coefficient c of
// the noisy plane is
// scaled by p^2 / (p^2 + sigma^2), p the pilot's coefficient: where the
// pilot holds energy well above the noise the noisy detail is kept, which
// the labelling smooths away in fine texture; where it holds little, the
// noise goes. Overlapping blocks are averaged, each weighted by the inverse
// of its squared gains' sum (blocks that keep less noise count more).
#include <cstdint>
#include <vector>

namespace quillmar {

// noisy: width * height greys a row; pilot: its restoration, as many
// values. Returns the filtered plane, as many values. blockSize is 8 or 16;
// blocks start every step pixels across and down, and flush with the far
// edges. A plane narrower or lower than a block, or a sigma not above 0,
// returns the pilot as it is. zero is the value that stands for none of the
// signal: the planes are filtered less zero and have it added back, so that
// a block whose pilot is near zero has its mean shrunk toward it too (the
// chroma planes' 128: a grey block keeps no colour).
// Bands of at least 4 blockSize rows go to the worker pool, each streaming
// its rows of blocks (a block size's rows of coefficients held at once, a
// few megabytes a band at 1920 pixels across); every value is summed in one
// fixed order, so the result depends on neither the bands nor the threads.
std::vector<float> transformWiener(const std::vector<std::uint8_t>& noisy, const std::vector<float>& pilot, int width,
                                   int height, double sigma, int blockSize = 8, int step = 1, float zero = 0.0f);

// Below this noise level the second pass of refineRestoration takes 8 x 8
// blocks, from it on 16 x 16 (at every other position, for the time).
inline constexpr double kLargeBlockSigma = 20.0;

// What denoise runs on each plane's labelling: a pass of 8 x 8 blocks at
// every position, then a second pass with the first one's result as its
// pilot (a cleaner pilot gives truer gains), in larger blocks at heavy
// noise, where smooth areas want the longer reach.
std::vector<float> refineRestoration(const std::vector<std::uint8_t>& noisy, const std::vector<float>& pilot, int width,
                                     int height, double sigma, float zero = 0.0f);

}  // namespace quillmar

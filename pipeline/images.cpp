/*
 * Makes, converts and mirrors the grey and colour images that stereo views are built from. Pixels
 * are stored row by row without padding, and each function returns a new image and leaves its
 * input alone. Mirroring a view flips its colour and grey parts alike, so that they still describe
 * the same pixels.
 */
#include "pipeline/images.h"

#include "parallel/worker_pool.h"

namespace quillmar {

GreyImage makeGreyImage(int width, int height) {
  GreyImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<std::size_t>(width) * height, 0);
  return image;
}

// The result keeps a single channel, so compactCosts treats such a view as grey.
ColourImage colourOf(const GreyImage& grey) {
  ColourImage image;
  image.width = grey.width;
  image.height = grey.height;
  image.channels = 1;
  image.pixels = grey.pixels;
  return image;
}

GreyImage greyOf(const ColourImage& image) {
  // One channel is copied as it is; any other count must be at least three, as the sum below reads
  // three bytes per pixel.
  if (image.channels == 1) return GreyImage{image.width, image.height, image.pixels};
  GreyImage grey = makeGreyImage(image.width, image.height);
  for (std::size_t i = 0; i < grey.pixels.size(); ++i) {
    const std::uint8_t* bgr = image.pixels.data() + i * image.channels;
    // The weights add up to 32768, which the shift by 15 divides out again, so equal channels keep
    // their value and white stays 255 without overflowing the byte.
    const std::uint32_t sum = 3737u * bgr[0] + 19234u * bgr[1] + 9797u * bgr[2];
    grey.pixels[i] = static_cast<std::uint8_t>(sum >> 15);
  }
  return grey;
}

namespace {

// Each row reversed, rows in parallel: pixel of `size` bytes.
std::vector<std::uint8_t> reversedRows(const std::vector<std::uint8_t>& pixels, int width, int height, int size) {
  std::vector<std::uint8_t> flipped(pixels.size());
  const std::size_t row = static_cast<std::size_t>(width) * size;
  parallelFor(height, taskGrain(height, static_cast<std::int64_t>(row), 1 << 18),
              [&](std::int64_t begin, std::int64_t end) {
                for (auto y = static_cast<std::size_t>(begin); y < static_cast<std::size_t>(end); ++y) {
                  const std::uint8_t* from = pixels.data() + y * row;
                  // Starts one past the row's end and steps back a pixel before each copy. In a
                  // row of 3 pixels of 3 bytes, the first lands at byte 6. Bytes within a pixel
                  // keep their order, so channels are not swapped.
                  std::uint8_t* to = flipped.data() + y * row + row;
                  for (int x = 0; x < width; ++x) {
                    to -= size;
                    for (int c = 0; c < size; ++c) to[c] = from[c];
                    from += size;
                  }
                }
              });
  return flipped;
}

}  // namespace

ColourImage mirrored(const ColourImage& image) {
  ColourImage flipped;
  flipped.width = image.width;
  flipped.height = image.height;
  flipped.channels = image.channels;
  flipped.pixels = reversedRows(image.pixels, image.width, image.height, image.channels);
  return flipped;
}

GreyImage mirrored(const GreyImage& image) {
  return GreyImage{image.width, image.height, reversedRows(image.pixels, image.width, image.height, 1)};
}

StereoView viewOf(const GreyImage& grey) { return StereoView{colourOf(grey), grey}; }

StereoView mirrored(const StereoView& view) { return StereoView{mirrored(view.colour), mirrored(view.grey)}; }

}  // namespace quillmar

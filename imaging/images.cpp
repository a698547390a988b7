/*
 * Builds and converts the 8-bit images used for matching: colour to grey, grey to a one-channel
 * colour image, and each kind mirrored left to right. Each result holds its own copy of the
 * pixels, and a view's colour and grey parts are mirrored separately, without recomputing the
 * grey.
 */
#include "imaging/images.h"

namespace quillmar {

GreyImage makeGreyImage(int width, int height) {
  GreyImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<std::size_t>(width) * height, 0);
  return image;
}

ColourImage colourOf(const GreyImage& grey) {
  ColourImage image;
  image.width = grey.width;
  image.height = grey.height;
  image.channels = 1;
  image.pixels = grey.pixels;
  return image;
}

GreyImage greyOf(const ColourImage& image) {
  GreyImage grey;
  greyOf(image, grey);
  return grey;
}

void greyOf(const ColourImage& image, GreyImage& grey) {
  grey.width = image.width;
  grey.height = image.height;
  if (image.channels == 1) {
    grey.pixels.assign(image.pixels.begin(), image.pixels.end());
    return;
  }
  grey.pixels.resize(static_cast<std::size_t>(image.width) * image.height);  // every pixel is written below
  for (std::size_t i = 0; i < grey.pixels.size(); ++i) {
    const std::uint8_t* bgr = image.pixels.data() + i * image.channels;
    // The weights add up to 32768, or 1 << 15, so white stays 255 and the shifted sum always fits
    // a byte; pure red gives 255 * 9797 = 2498235, hence 76.
    const std::uint32_t sum = 3737u * bgr[0] + 19234u * bgr[1] + 9797u * bgr[2];
    grey.pixels[i] = static_cast<std::uint8_t>(sum >> 15);
  }
}

ColourImage mirrored(const ColourImage& image) {
  ColourImage flipped;
  flipped.width = image.width;
  flipped.height = image.height;
  flipped.channels = image.channels;
  // Without the channel count the size defaults to 1 and single bytes would be reversed, swapping
  // blue and red within each pixel.
  mirroredRowsInto(image.pixels, image.width, image.height, flipped.pixels, image.channels);
  return flipped;
}

GreyImage mirrored(const GreyImage& image) {
  return GreyImage{image.width, image.height, mirroredRows(image.pixels, image.width, image.height)};
}

StereoView viewOf(const GreyImage& grey) { return StereoView{colourOf(grey), grey}; }

StereoView mirrored(const StereoView& view) { return StereoView{mirrored(view.colour), mirrored(view.grey)}; }

}  // namespace quillmar

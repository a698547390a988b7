/*
 * Loads an image through the shared decoder and keeps it only as 8-bit data with one or three
 * channels; a stereo view pairs that with the grey values read from the same path.
 */
#include "io/colour_image.h"

#include <algorithm>
#include <utility>

#include "io/decoded_image.h"

namespace quillmar {

bool readColourImage(const std::string& path, ColourImage& image) {
  image = ColourImage();
  // Any colour keeps grey files single-channel; 16-bit files arrive as 8
  // bits.
  DecodedImage decoded;
  if (!decodeImage(path, ImageDecoding::anyColour, decoded)) return false;
  // The image was emptied on entry and is filled only after these checks, so a refused file leaves
  // it empty.
  if (decoded.valueBytes != 1) return false;
  if (decoded.channels != 1 && decoded.channels != 3) return false;
  image.width = decoded.width;
  image.height = decoded.height;
  image.channels = decoded.channels;
  image.pixels = std::move(decoded.pixels);
  return true;
}

bool readStereoView(const std::string& path, StereoView& view) {
  view = StereoView();
  // When the grey read or the size comparison fails, view.colour stays filled.
  return readColourImage(path, view.colour) && readGreyImage(path, view.grey) && view.grey.width == view.colour.width &&
         view.grey.height == view.colour.height;
}

bool writeColourImage(const std::string& path, const ColourImage& image) {
  return writeImagePixels(path, image.width, image.height, image.channels == 3 ? 3 : 1, image.pixels.data());
}

}  // namespace quillmar

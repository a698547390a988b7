#pragma once
// Images as stereo matching sees them, read and written through OpenCV.
#include <string>

#include "io/grey_image.h"
#include "imaging/images.h"

namespace quillmar {

// Grey files stay grey, colour ones keep their colour (an alpha channel is
// dropped). False, with image empty, when the file cannot be read.
bool readColourImage(const std::string& path, ColourImage& image);

// Both the colours and the grey values (as readGreyImage gives them) of a
// file. False when the file cannot be read as an image.
bool readStereoView(const std::string& path, StereoView& view);

// Three channels; false when nothing was written.
bool writeColourImage(const std::string& path, const ColourImage& image);

}  // namespace quillmar

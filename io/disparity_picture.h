#pragma once
// Pictures and files of disparity maps in the forms stereo users know:
// near bright grey, a colour map with near warm, and Middlebury's PFM.
#include <string>
#include <vector>

#include "io/colour_image.h"
#include "io/grey_image.h"

namespace quillmar {

// The grey factor for disparities up to largest: the whole number
// 255 div largest, so that the picture reads back as disparity x factor
// like Middlebury's ground truth; 255 / largest when that is below one;
// 255 when largest is 0.
double greyScaleFor(int largest);

// value = round(disparity * scale), saturated to 0..255: near is bright.
GreyImage disparityGrey(const std::vector<int>& disparities, int width, int height, double scale);

// Far (0) dark blue through cyan, yellow to dark red at largest: near warm.
ColourImage disparityColour(const std::vector<int>& disparities, int width, int height, int largest);

// The label text of the console tool ("%d  " per pixel, "\r\n" per row)
// holding disparities. False when nothing could be written.
bool writeDisparityText(const std::string& path, const std::vector<int>& disparities, int width, int height);

// Middlebury's PFM: "Pf\n", "W H\n", "-1\n" (little-endian), then 32-bit
// floats row by row from the bottom row up. False when nothing could be
// written.
bool writeDisparityPfm(const std::string& path, const std::vector<float>& disparities, int width, int height);

// Reads a PFM of one channel ("Pf") or the first of three ("PF"), either
// byte order (the scale's sign), into row-major floats from the top row
// down. False with the reason in problem when it is not such a file.
bool readDisparityPfm(const std::string& path, std::vector<float>& disparities, int& width, int& height,
                      std::string& problem);

}  // namespace quillmar

#pragma once
// Points in space from a disparity map and the cameras' calibration, and
// their PLY file.
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/images.h"

namespace quillmar {

// A rectified pair's cameras, in pixels and the baseline's unit.
struct StereoCalibration {
  double focal = 0.0;     // f, in pixels
  double centreX = 0.0;   // cx of the left camera
  double centreY = 0.0;   // cy
  double baseline = 0.0;  // distance between the camera centres
  double doffs = 0.0;     // difference of the two principal points' x: added to every disparity
};

// What is wrong with a calibration, or the empty text: every value must be
// finite and within a float's range (a point's coordinates are floats), f
// and the baseline above 0, and f * baseline (the depth at a disparity of
// 1) within a float's range too. A calibration it passes gives finite
// points wherever d + doffs is 1 or more.
std::string calibrationFault(const StereoCalibration& calibration);

// Middlebury's calib.txt: cam0=[f 0 cx; 0 f cy; 0 0 1], doffs=..., baseline=...
// (other lines are ignored). False, with the problem said, when cam0 or
// baseline is missing or malformed, or calibrationFault names a fault.
bool parseMiddleburyCalibration(const std::string& text, StereoCalibration& calibration, std::string& problem);

struct CloudPoint {
  float x = 0.0f, y = 0.0f, z = 0.0f;
  std::uint8_t red = 0, green = 0, blue = 0;
};

// One point per kept pixel with d + doffs > 0 whose coordinates a float
// holds: Z = baseline * f / (d + doffs),
// X = (x - cx) * Z / f, Y = (y - cy) * Z / f, coloured from the left image
// (grey images give grey points). keep and disparity are row-major, one per
// pixel of colour.
std::vector<CloudPoint> cloudPoints(const std::vector<float>& disparity, const std::vector<std::uint8_t>& keep,
                                    const ColourImage& colour, const StereoCalibration& calibration);

// A binary little-endian PLY file of the points: float x, y, z and uchar
// red, green, blue per vertex.
std::string plyBytes(const std::vector<CloudPoint>& points);

}  // namespace quillmar

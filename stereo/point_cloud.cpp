/*
 * Turns calibration text and a disparity map into coloured points and a binary PLY file. The
 * parser reads the text into a calibration and passes it through the range check before handing it
 * out. The point builder divides by the focal length without checking it, so a calibration made in
 * another way needs that check first. The points then go to the PLY writer in row-major pixel
 * order.
 */
#include "stereo/point_cloud.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>
#include <cstdlib>
#include <sstream>

namespace quillmar {
namespace {

// The value after "key=" at the start of a line, trimmed; false when there is none.
bool valueOf(const std::string& text, const std::string& key, std::string& value) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The key must start the line and be followed directly by the equals sign, so cam0 does not
    // match a cam01= line. The first matching line wins.
    if (line.rfind(key + "=", 0) != 0) continue;
    value = line.substr(key.size() + 1);
    return true;
  }
  return false;
}

std::string numberText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Blanks may surround the number, but nothing else may follow it: "12.5 " passes, "12.5px" and an
// empty text fail. strtod also accepts inf and nan, which calibrationFault turns down later.
bool number(const std::string& text, double& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  value = std::strtod(begin, &end);
  if (end == begin) return false;
  for (; *end != '\0'; ++end) {
    if (*end != ' ' && *end != '\t') return false;
  }
  return true;
}

void appendFloat(std::string& bytes, float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  // Shifting the bits out lowest byte first gives little-endian output on any host: 1.0f,
  // 0x3f800000, is written as 00 00 80 3f.
  for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((bits >> (8 * b)) & 0xff));
}

}  // namespace

std::string calibrationFault(const StereoCalibration& calibration) {
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  const std::pair<double, const char*> values[] = {{calibration.focal, "the focal length"},
                                                   {calibration.centreX, "cx"},
                                                   {calibration.centreY, "cy"},
                                                   {calibration.baseline, "the baseline"},
                                                   {calibration.doffs, "doffs"}};
  for (const auto& [value, name] : values) {
    // Written as a negated comparison so that NaN, which compares false with everything, is caught
    // along with infinities.
    if (!(std::abs(value) <= kFloatMax))
      return std::string(name) + " must be a finite number within a float's range, not " + numberText(value);
  }
  if (!(calibration.focal > 0.0) || !(calibration.baseline > 0.0))
    return "the focal length and the baseline must be positive";
  // Two values that each fit a float can have a product that does not: 1e30 times 1e30 is 1e60.
  // The product of two such values cannot overflow a double, so the test itself is exact enough.
  if (!(calibration.focal * calibration.baseline <= kFloatMax))
    return "the focal length times the baseline, " + numberText(calibration.focal * calibration.baseline) +
           ", is beyond a float's range: every depth would be infinite";
  return {};
}

bool parseMiddleburyCalibration(const std::string& text, StereoCalibration& calibration, std::string& problem) {
  std::string cam, baseline, doffs;
  if (!valueOf(text, "cam0", cam)) {
    problem = "no cam0=[f 0 cx; 0 f cy; 0 0 1] line";
    return false;
  }
  // Nine numbers between the brackets, rows split by semicolons.
  const std::size_t open = cam.find('['), close = cam.find(']');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    problem = "cam0 is not a bracketed matrix";
    return false;
  }
  std::string inside = cam.substr(open + 1, close - open - 1);
  for (char& c : inside) {
    if (c == ';' || c == ',') c = ' ';
  }
  std::istringstream entries(inside);
  std::vector<double> matrix;
  for (double v = 0.0; entries >> v;) matrix.push_back(v);
  // The loop ends at the first entry that is not a number or at the end of the text; only the
  // latter sets eof, so nine numbers followed by a stray word are refused.
  if (matrix.size() != 9 || !entries.eof()) {
    problem = "cam0 does not hold nine numbers";
    return false;
  }
  StereoCalibration parsed;
  parsed.focal = matrix[0];
  // The matrix is stored row by row, so cx is entry 2 and cy, in the second row, entry 5.
  parsed.centreX = matrix[2];
  parsed.centreY = matrix[5];
  if (!valueOf(text, "baseline", baseline) || !number(baseline, parsed.baseline)) {
    problem = "no baseline= number";
    return false;
  }
  // A missing doffs line leaves the default of 0, while one that is present but malformed is an
  // error.
  if (valueOf(text, "doffs", doffs) && !number(doffs, parsed.doffs)) {
    problem = "doffs is not a number";
    return false;
  }
  if (const std::string fault = calibrationFault(parsed); !fault.empty()) {
    problem = fault;
    return false;
  }
  // Assigned only after every check, so a failed parse leaves the caller's calibration as it was.
  calibration = parsed;
  return true;
}

std::vector<CloudPoint> cloudPoints(const std::vector<float>& disparity, const std::vector<std::uint8_t>& keep,
                                    const ColourImage& colour, const StereoCalibration& calibration) {
  std::vector<CloudPoint> points;
  const int w = colour.width, h = colour.height;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      const double shifted = static_cast<double>(disparity[i]) + calibration.doffs;
      if (!keep[i] || !(shifted > 0.0)) continue;
      // With a baseline of 100, f = 1000, doffs = 10 and a disparity of 40, z is 100000 / 50 =
      // 2000, and a pixel 50 columns right of cx gets x = 100.
      const double z = calibration.baseline * calibration.focal / shifted;
      CloudPoint point;
      point.x = static_cast<float>((x - calibration.centreX) * z / calibration.focal);
      point.y = static_cast<float>((y - calibration.centreY) * z / calibration.focal);
      point.z = static_cast<float>(z);
      // A depth or offset beyond a float's range is no point.
      if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z)) continue;
      const std::uint8_t* c = colour.at(x, y);
      // Colour images hold blue, green, red.
      point.red = colour.channels == 3 ? c[2] : c[0];
      point.green = colour.channels == 3 ? c[1] : c[0];
      point.blue = c[0];
      points.push_back(point);
    }
  }
  return points;
}

std::string plyBytes(const std::vector<CloudPoint>& points) {
  std::string bytes = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(points.size()) +
                      "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\n"
                      "property uchar green\nproperty uchar blue\nend_header\n";
  // Each vertex takes 15 bytes, three floats of 4 and three colour bytes, appended without padding
  // in the order the header declares.
  bytes.reserve(bytes.size() + points.size() * 15);
  for (const CloudPoint& p : points) {
    appendFloat(bytes, p.x);
    appendFloat(bytes, p.y);
    appendFloat(bytes, p.z);
    bytes.push_back(static_cast<char>(p.red));
    bytes.push_back(static_cast<char>(p.green));
    bytes.push_back(static_cast<char>(p.blue));
  }
  return bytes;
}

}  // namespace quillmar

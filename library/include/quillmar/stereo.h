#pragma once
// Stereo matching in one call: a rectified pair of 8-bit images in, a
// disparity map out. Both views are matched (a colour difference blended
// with a census comparison, or the grey difference alone), solved, checked
// against each other, and the pixels they disagree on (mostly those hidden
// in the right view) filled from the background beside them. The result is
// that of `quillmar-costs disparity` on the same pair.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillmar {

// An 8-bit image the caller owns: row-major, channels values per pixel
// (1: grey; 3: blue, green, red, as OpenCV stores them), each row stride
// bytes after the previous one (0: tightly packed, width * channels).
// A colour image's grey values (for the census and the grey difference)
// are those OpenCV gives when it reads a colour PNG file as grey, so pixels
// from cv::imread(path) give the command line's result for that file.
struct StereoImage {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int channels = 1;
  std::size_t stride = 0;
};

// The one list of stereo costs: the pipeline's table of costs (their
// names, defaults and codes) is keyed by it.
enum class StereoCost {
  adCensus,            // colour difference blended with a census comparison (the command line's default)
  absoluteDifference,  // grey difference alone (`--cost ad`)
};

// The costs' names as `quillmar-costs --cost` takes them ("adcensus",
// "ad"), the default first.
std::vector<std::string> stereoCostNames();
// The cost of that name, exactly as stereoCostNames spells it; false when
// no cost has it.
bool stereoCostNamed(const std::string& name, StereoCost& cost);

// The options of `quillmar-costs disparity` and quillmar.disparity under
// the same names (camelCase here, kebab-case and snake_case there) and
// with the same defaults.
struct StereoOptions {
  int minDisparity = 0;                    // the disparity of label 0, -65535 to 65535 (below 0: verged cameras)
  StereoCost cost = StereoCost::adCensus;
  bool bounds = true;                      // weaken smoothing across the left image's edges
  int tolerance = 0;                       // left and right disparities this far apart still agree
  int medianWindow = 3;                    // side of the median over the filled pixels, 1 to 255
  bool subpixel = true;                    // refined below a pixel; false: whole disparities
  int threads = 0;                         // 0 to 256 (the worker pool's most); 0: one per core
  // T: differences above it cost weight * T; 0: the cost's own (48 for
  // adCensus, 20 for absoluteDifference).
  float truncate = 0.0f;
  float weight = 1.0f;                     // S: factor of every cost
  int censusWindow = 7;                    // side of the census window, 3, 5 or 7 (adCensus)
  bool birchfieldTomasi = false;           // absoluteDifference only: the Birchfield-Tomasi dissimilarity
  bool unknownInfinity = false;            // +infinity where valid is 0, instead of the filled guess
};

// One option as each path names it, from the table the tools and the
// Python module are checked against: keyword is Python's (snake_case),
// flag the command line's ("--median-window", empty where it has none),
// field this record's (empty outside it); the defaults as --help shows
// them after '=' (empty where it shows none) and as Python's repr (empty
// where the keyword is required); inPython when quillmar.disparity takes it.
struct StereoOptionName {
  std::string keyword;
  std::string flag;
  std::string field;
  std::string flagDefault;
  std::string pythonDefault;
  bool inPython = false;
};
std::vector<StereoOptionName> stereoOptionNames();

// What is wrong with options for a call with labels disparities, as a
// sentence naming the field ("medianWindow must be 1 to 255, not 0");
// empty when nothing is. The check computeDisparity makes of its options
// (after those of the images); quillmar-costs disparity checks its options
// by the same rules.
std::string validate(const StereoOptions& options, int labels);

struct StereoResult {
  int width = 0;
  int height = 0;
  std::vector<float> disparity;     // width * height, row-major: left pixel x matches right pixel x - d
  std::vector<std::uint8_t> valid;  // 1 where both views agree, 0 where the disparity was filled in
};

// Disparities minDisparity to minDisparity + labels - 1 for every pixel of
// the left image; labels is 1 to 4096 (above 256, or where solving every
// label on the full pair would take more than 2 GiB, solved narrowed: the
// whole range on a coarser pair, then a band of at most 256 labels per tile
// of the full pair around what it found). The images have the same size.
//
// Prints nothing. Throws std::invalid_argument naming the argument when an
// image is null, empty, has another channel count than 1 or 3, a stride
// below its row or a size other than its partner's, or when an option is
// out of range; std::bad_alloc when the problem does not fit in the memory
// this process may use. Safe to call from several threads at once.
StereoResult computeDisparity(const StereoImage& left, const StereoImage& right, int labels,
                              const StereoOptions& options = {});

// Warnings about a result of computeDisparity on left and right that need
// no ground truth, each one sentence naming its cause: the views agree on
// under 40 % of the pixels (were they swapped?), more than 2 % of the
// confirmed pixels sit at the largest disparity and match better beyond
// it (is labels too small?), an image is nearly constant. Empty for a
// result that looks plausible. The Python module raises each as a
// QuillmarWarning; quillmar-costs disparity prints the same on standard
// error. Prints nothing; the images are as computeDisparity took them.
std::vector<std::string> stereoWarnings(const StereoImage& left, const StereoImage& right, int labels,
                                        const StereoOptions& options, const StereoResult& result);

// A rectified pair's cameras: the focal length and principal point of the
// left camera in pixels, the distance between the camera centres (any
// unit: the points' unit), and doffs, added to every disparity (the
// difference of the two principal points' x, as in Middlebury's calib.txt).
struct StereoCamera {
  double focal = 0.0;
  double centreX = 0.0;
  double centreY = 0.0;
  double baseline = 0.0;
  double doffs = 0.0;
};

// Points in space of the pixels valid marks, with d + doffs above 0:
// Z = baseline * focal / (d + doffs), X = (x - centreX) * Z / focal,
// Y = (y - centreY) * Z / focal, in row-major order of the pixels; those
// `quillmar-costs disparity --focal F --baseline B --doffs D` writes to
// cloud.ply (centreX, centreY at the image's centre there).
struct StereoCloud {
  std::vector<float> points;          // x, y, z of each point
  std::vector<std::uint8_t> colours;  // red, green, blue of each point, when colours were given
};

// disparity and valid are width * height, row-major (as StereoResult
// holds them); colours, when not null, is an image of the same size
// (grey, or blue, green, red). Throws std::invalid_argument naming the
// argument when sizes differ, the focal length or baseline is not a finite
// number above 0, centreX, centreY or doffs is NaN, infinite or beyond a
// float, or focal * baseline is beyond a float (every depth infinite).
// Points whose coordinates a float cannot hold are left out.
StereoCloud pointCloud(const std::vector<float>& disparity, const std::vector<std::uint8_t>& valid, int width,
                       int height, const StereoCamera& camera, const StereoImage* colours = nullptr);

// A stereo matcher kept between pairs: it holds the memory of a call (the
// solver's buffers and the copies of the images) and reuses it for the
// next pair of the same or a smaller size (width * height * labels), so
// that a call after the first finds its memory already provided by the
// system: the way to match a sequence of pairs, as OpenCV's StereoSGBM
// object keeps its buffers between compute calls. A larger pair replaces
// the memory with memory of its size. The results are those of the free
// computeDisparity, bit for bit. One call at a time per StereoSolver; use
// one per thread to match on several threads at once.
struct StereoSolver {
  StereoSolver();
  ~StereoSolver();
  StereoSolver(StereoSolver&&) noexcept;
  StereoSolver& operator=(StereoSolver&&) noexcept;
  StereoSolver(const StereoSolver&) = delete;
  StereoSolver& operator=(const StereoSolver&) = delete;

  // As the free computeDisparity, with the same checks and exceptions.
  StereoResult computeDisparity(const StereoImage& left, const StereoImage& right, int labels,
                                const StereoOptions& options = {});
  // The same into result, whose buffers are reused: a sequence of pairs
  // that keeps its result, as a caller of StereoSGBM keeps its output
  // matrix, has no fresh memory to fault in for it either. When the call
  // throws, result keeps its buffers, their values unspecified.
  void computeDisparity(const StereoImage& left, const StereoImage& right, int labels, const StereoOptions& options,
                        StereoResult& result);

  // stereoWarnings of the last call's pair and result, from the copies of
  // its images the matcher holds (none of its own to make). Call it after
  // a call that returned, with that call's labels, options and result;
  // none before the first call and after release.
  std::vector<std::string> warnings(int labels, const StereoOptions& options, const StereoResult& result) const;

  // Bytes of memory the matcher holds now.
  std::uint64_t heldBytes() const;
  // Gives the memory back to the system; the next call obtains it anew.
  void release();

  struct Memory;  // the matcher's own record, kept out of this header
  std::unique_ptr<Memory> memory;
};

}  // namespace quillmar

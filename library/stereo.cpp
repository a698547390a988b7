/*
 * Turns the public stereo calls into calls of the disparity pipeline and its results back into the
 * public records. A matching call checks images and options first, then packs both images into
 * views without row padding, runs the pipeline on them and finally marks unknown pixels if asked.
 * The free functions build their views for one call, while StereoSolver keeps views, workspace and
 * map in its Memory and lends the caller's result buffers to the map during the solve. Costs and
 * option names are read from the pipeline's tables, and point clouds are built from a finished map
 * without matching again.
 */
#include "quillmar/stereo.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "parallel/worker_pool.h"
#include "stereo/disparity.h"
#include "stereo/disparity_option_table.h"
#include "stereo/map_warnings.h"
#include "stereo/point_cloud.h"

namespace quillmar {
namespace {

[[noreturn]] void refuse(const std::string& problem) {
  throw std::invalid_argument("quillmar::computeDisparity: " + problem);
}

// Refuses an image by its first fault, with name in front of the field. Size and channels are
// tested before the stride because the row length is computed from them: 640 pixels of 3 channels
// make a row of 1920 bytes, so a stride of 1919 is refused, while 1920 or 0 (tightly packed)
// passes.
void checkImage(const StereoImage& image, const char* name) {
  const std::string which(name);
  if (!image.pixels) refuse(which + ".pixels must not be null");
  if (image.width < 1) refuse(which + ".width must be at least 1, not " + std::to_string(image.width));
  if (image.height < 1) refuse(which + ".height must be at least 1, not " + std::to_string(image.height));
  if (image.channels != 1 && image.channels != 3)
    refuse(which + ".channels must be 1 or 3, not " + std::to_string(image.channels));
  const std::size_t row = static_cast<std::size_t>(image.width) * image.channels;
  if (image.stride != 0 && image.stride < row)
    refuse(which + ".stride must be 0 or at least " + std::to_string(row) + ", not " + std::to_string(image.stride));
}

// The caller's rows, packed into view: the pipeline's images have no
// stride. The view's buffers are reused when they are large enough.
void copyView(const StereoImage& image, StereoView& view) {
  // Rows are read stride bytes apart and written row bytes apart. With width 5, 3 channels and
  // stride 16, row 2 is read from byte 32 and written at byte 30, and the padding byte is left
  // behind. The offsets are computed as size_t, so they do not overflow an int on large images.
  ColourImage& colour = view.colour;
  colour.width = image.width;
  colour.height = image.height;
  colour.channels = image.channels;
  const std::size_t row = static_cast<std::size_t>(image.width) * image.channels;
  const std::size_t stride = image.stride == 0 ? row : image.stride;
  colour.pixels.resize(row * image.height);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* from = image.pixels + static_cast<std::size_t>(y) * stride;
    std::copy(from, from + row, colour.pixels.begin() + static_cast<std::ptrdiff_t>(y * row));
  }
  // The grey image is derived from the packed copy, so it must come after the loop; otherwise a
  // reused view would pair new colours with old pixels.
  greyOf(colour, view.grey);
}

// The public costs are the cost table's kinds by value, every one of them.
static_assert(static_cast<int>(StereoCost::adCensus) == static_cast<int>(StereoCostKind::adCensus));
static_assert(static_cast<int>(StereoCost::absoluteDifference) ==
              static_cast<int>(StereoCostKind::absoluteDifference));
// Fails the build when the table gains a kind that the public enum lacks, since publicCost would
// then cast to a value without a name.
static_assert(static_cast<int>(StereoCost::absoluteDifference) + 1 == kStereoCostKinds);
// The plain casts here and in publicCost are correct only as long as the assertions above hold.
StereoCostKind costKind(StereoCost cost) { return static_cast<StereoCostKind>(cost); }
StereoCost publicCost(StereoCostKind kind) { return static_cast<StereoCost>(kind); }

// The record's defaults are the command line's (the option table shows
// them as those of DisparityOptions).
static_assert(StereoOptions{}.censusWindow == DisparityOptions{}.costs.censusWindow);
static_assert(StereoOptions{}.weight == DisparityOptions{}.costs.weight);
static_assert(StereoOptions{}.tolerance == DisparityOptions{}.tolerance);
static_assert(StereoOptions{}.medianWindow == DisparityOptions{}.medianWindow);
static_assert(StereoOptions{}.threads == DisparityOptions{}.threads);
static_assert(StereoOptions{}.bounds == DisparityOptions{}.bounds);
// A default changed on one side alone stops the build here. truncate has no such line: its public
// default 0 is a placeholder that pipelineOptions replaces by the chosen cost's own value.
static_assert(StereoOptions{}.minDisparity == DisparityOptions{}.costs.minDisparity);

// The pipeline's options that the public ones stand for.
DisparityOptions pipelineOptions(const StereoOptions& options, int labels) {
  // Starts from the pipeline's defaults, so whatever the public record cannot express keeps them.
  // A truncate of 0 is looked up by cost kind, which is why kind is set before it: 0 with adCensus
  // becomes 48, while a given 30 stays 30.
  DisparityOptions pipeline;
  pipeline.costs.labelCount = labels;
  pipeline.costs.minDisparity = options.minDisparity;
  pipeline.costs.kind = costKind(options.cost);
  // A value beyond the enum keeps its kind, for validate to refuse.
  pipeline.costs.truncate =
      options.truncate == 0.0f ? stereoCost(pipeline.costs.kind).disparityTruncate : options.truncate;
  pipeline.costs.weight = options.weight;
  pipeline.costs.censusWindow = options.censusWindow;
  pipeline.costs.birchfieldTomasi = options.birchfieldTomasi;
  pipeline.bounds = options.bounds;
  pipeline.tolerance = options.tolerance;
  pipeline.medianWindow = options.medianWindow;
  pipeline.threads = options.threads;
  // True leaves the pipeline's default subpixel source in place; only false overrides it.
  if (!options.subpixel) pipeline.subpixel = SubpixelSource::none;
  return pipeline;
}

// The pipeline's options for a checked call.
DisparityOptions checkedOptions(const StereoImage& left, const StereoImage& right, int labels,
                                const StereoOptions& options) {
  // Each image is checked alone before the two are compared, so a zero width is reported as such
  // and not as a size mismatch.
  checkImage(left, "left");
  checkImage(right, "right");
  if (left.width != right.width || left.height != right.height)
    refuse("the left image is " + std::to_string(left.width) + " x " + std::to_string(left.height) +
           " pixels but the right image is " + std::to_string(right.width) + " x " + std::to_string(right.height));
  const DisparityOptions pipeline = pipelineOptions(options, labels);
  if (const std::string fault = validate(pipeline); !fault.empty()) refuse(fault);
  // The disparity range is judged against the image width, which the options alone do not know. A
  // set of options that validate accepts can therefore still be refused here for a narrow pair.
  if (const std::string fault = disparityRangeProblem(pipeline.costs, left.width); !fault.empty()) refuse(fault);
  return pipeline;
}

// Middlebury's unknown where the views disagree, as --unknown inf writes.
void markUnknown(const StereoOptions& options, StereoResult& result) {
  // Overwrites the filled guesses, so it must run after everything that needs them. valid is left
  // as it is and still tells which pixels were marked.
  if (!options.unknownInfinity) return;
  for (std::size_t i = 0; i < result.valid.size(); ++i)
    if (!result.valid[i]) result.disparity[i] = std::numeric_limits<float>::infinity();
}

// Takes over the map's buffers instead of copying them, so the map is used up. The marking comes
// last because it needs both vectors in place.
StereoResult resultOf(DisparityMap&& map, const StereoOptions& options) {
  StereoResult result;
  result.width = map.width;
  result.height = map.height;
  result.disparity = std::move(map.refined);
  result.valid = std::move(map.consistent);
  markUnknown(options, result);
  return result;
}

}  // namespace

std::vector<std::string> stereoCostNames() {
  std::vector<std::string> names;
  for (const StereoCostEntry& cost : stereoCosts()) names.emplace_back(cost.name);
  return names;
}

// The comparison is exact, including case. When no name matches, cost keeps the value the caller
// gave it.
bool stereoCostNamed(const std::string& name, StereoCost& cost) {
  for (const StereoCostEntry& entry : stereoCosts()) {
    if (name == entry.name) {
      cost = publicCost(entry.kind);
      return true;
    }
  }
  return false;
}

std::vector<StereoOptionName> stereoOptionNames() {
  std::vector<StereoOptionName> names;
  for (const DisparityOptionEntry& entry : disparityOptionTable()) {
    // entry.field may be null for an option outside the record, and a std::string must not be
    // built from null, hence the empty text.
    StereoOptionName name{entry.keyword, "", entry.field ? entry.field : "", entry.flagDefault, entry.pythonDefault,
                          (entry.paths & kInPython) != 0};
    if (entry.paths & kOnCommandLine) {
      // The flag is made from the keyword: median_window becomes --median-window. An entry that is
      // not on the command line keeps the empty flag set above.
      name.flag = std::string("--") + entry.keyword;
      for (char& c : name.flag)
        if (c == '_') c = '-';
    }
    names.push_back(std::move(name));
  }
  return names;
}

// Uses the same conversion and check as checkedOptions, so a fault reads the same here as in the
// exception, apart from the prefix.
std::string validate(const StereoOptions& options, int labels) { return validate(pipelineOptions(options, labels)); }

StereoResult computeDisparity(const StereoImage& left, const StereoImage& right, int labels,
                              const StereoOptions& options) {
  // Checked before the copies are made, so a refused pair allocates no image memory.
  const DisparityOptions pipeline = checkedOptions(left, right, labels, options);
  StereoView leftView, rightView;
  copyView(left, leftView);
  copyView(right, rightView);
  return resultOf(disparityMap(leftView, rightView, pipeline), options);
}

std::vector<std::string> stereoWarnings(const StereoImage& left, const StereoImage& right, int labels,
                                        const StereoOptions& options, const StereoResult& result) {
  checkImage(left, "left");
  checkImage(right, "right");
  // On the call's threads, as the map itself.
  const ScopedPoolCall call;
  // Both scoped objects must outlive the copies and the warnings below; as named locals they last
  // until the function returns.
  const ScopedWorkerCount threads(options.threads);
  StereoView leftView, rightView;
  copyView(left, leftView);
  copyView(right, rightView);
  return disparityMapWarnings(leftView.grey, rightView.grey, result.disparity, result.valid, options.minDisparity,
                              labels, MapWarningWords{"labels"});
}

StereoCloud pointCloud(const std::vector<float>& disparity, const std::vector<std::uint8_t>& valid, int width,
                       int height, const StereoCamera& camera, const StereoImage* colours) {
  const auto refuseCloud = [](const std::string& problem) {
    throw std::invalid_argument("quillmar::pointCloud: " + problem);
  };
  if (width < 1 || height < 1) refuseCloud("width and height must be at least 1");
  // Multiplied as size_t: a 50000 x 50000 map has 2.5 billion pixels, more than a 32-bit int
  // holds.
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (disparity.size() != pixels || valid.size() != pixels)
    refuseCloud("disparity and valid must hold width * height = " + std::to_string(pixels) + " values");
  // The test is written as what must hold and then negated, so 0, negative values, infinity and
  // NaN are refused alike.
  if (!(std::isfinite(camera.focal) && camera.focal > 0.0))
    refuseCloud("focal must be a finite number above 0, not " + std::to_string(camera.focal));
  if (!(std::isfinite(camera.baseline) && camera.baseline > 0.0))
    refuseCloud("baseline must be a finite number above 0, not " + std::to_string(camera.baseline));
  const StereoCalibration calibration{camera.focal, camera.centreX, camera.centreY, camera.baseline, camera.doffs};
  // The principal point and doffs finite, and depths a float holds, as the
  // command line's calibration.
  if (const std::string fault = calibrationFault(calibration); !fault.empty()) refuseCloud(fault);
  StereoView view;
  if (colours) {
    checkImage(*colours, "colours");
    if (colours->width != width || colours->height != height) refuseCloud("colours must have the map's size");
    copyView(*colours, view);
  } else {
    // cloudPoints takes an image in any case, so without colours it gets a black grey one of the
    // map's size. The colours it yields are dropped below, where cloud.colours stays empty.
    view.colour.width = width;
    view.colour.height = height;
    view.colour.channels = 1;
    view.colour.pixels.assign(pixels, 0);
  }
  // The cloud can hold fewer points than the map has pixels, so the buffers below are sized by
  // points: 10 points make 30 floats and, with colours, 30 bytes.
  const std::vector<CloudPoint> points = cloudPoints(disparity, valid, view.colour, calibration);
  StereoCloud cloud;
  cloud.points.reserve(points.size() * 3);
  for (const CloudPoint& point : points) cloud.points.insert(cloud.points.end(), {point.x, point.y, point.z});
  if (colours) {
    cloud.colours.reserve(points.size() * 3);
    for (const CloudPoint& point : points) cloud.colours.insert(cloud.colours.end(), {point.red, point.green, point.blue});
  }
  return cloud;
}

// The header only declares this type. The constructor, destructor and moves are defined below it
// because unique_ptr needs the complete type to destroy it.
struct StereoSolver::Memory {
  DisparityWorkspace workspace;
  StereoView left, right;  // the packed copies of the caller's images
  DisparityMap map;        // the whole disparities of the last call, and the caller's buffers during one
};

StereoSolver::StereoSolver() : memory(std::make_unique<Memory>()) {}
StereoSolver::~StereoSolver() = default;
StereoSolver::StereoSolver(StereoSolver&&) noexcept = default;
StereoSolver& StereoSolver::operator=(StereoSolver&&) noexcept = default;

// Starts with an empty result, so its buffers are new on every call; the overload that takes a
// result is the one that reuses them.
StereoResult StereoSolver::computeDisparity(const StereoImage& left, const StereoImage& right, int labels,
                                            const StereoOptions& options) {
  StereoResult result;
  computeDisparity(left, right, labels, options, result);
  return result;
}

void StereoSolver::computeDisparity(const StereoImage& left, const StereoImage& right, int labels,
                                    const StereoOptions& options, StereoResult& result) {
  // The checks and both copies come before the buffers are exchanged, so a call that fails in them
  // leaves result untouched.
  const DisparityOptions pipeline = checkedOptions(left, right, labels, options);
  // A matcher that was moved from has no record left and gets a new one here.
  if (!memory) memory = std::make_unique<Memory>();
  copyView(left, memory->left);
  copyView(right, memory->right);
  DisparityMap& map = memory->map;
  // The caller's buffers lent to the map for the call and given back with
  // the results, also when it throws.
  const auto exchange = [&] {
    std::swap(map.refined, result.disparity);
    std::swap(map.consistent, result.valid);
  };
  // The first exchange puts the caller's buffers into the map, where the solve can reuse their
  // capacity. The second returns them filled and gives the map back its own vectors. The two calls
  // must stay paired on every path, or the caller would be left with the map's vectors.
  exchange();
  try {
    disparityMap(memory->left, memory->right, pipeline, memory->workspace, map);
  } catch (...) {
    exchange();
    throw;
  }
  exchange();
  // The size is written only once the solve has succeeded; after a throw result still has its
  // former width and height.
  result.width = map.width;
  result.height = map.height;
  markUnknown(options, result);
}

std::vector<std::string> StereoSolver::warnings(int labels, const StereoOptions& options,
                                                const StereoResult& result) const {
  // checkImage refuses images without pixels, so an empty grey image cannot come from a matched
  // pair.
  if (!memory || memory->left.grey.pixels.empty()) return {};  // no pair yet, or released
  const ScopedPoolCall call;
  const ScopedWorkerCount threads(options.threads);
  return disparityMapWarnings(memory->left.grey, memory->right.grey, result.disparity, result.valid,
                              options.minDisparity, labels, MapWarningWords{"labels"});
}

std::uint64_t StereoSolver::heldBytes() const {
  if (!memory) return 0;
  // Capacities are counted rather than sizes, because a smaller pair leaves the larger buffers
  // allocated. The map's refined and consistent vectors are not counted: between calls those
  // buffers are with the caller.
  std::uint64_t bytes = disparityWorkspaceBytes(memory->workspace) + memory->map.disparity.capacity() * sizeof(int);
  for (const StereoView* view : {&memory->left, &memory->right})
    bytes += view->colour.pixels.capacity() + view->grey.pixels.capacity();
  return bytes;
}

void StereoSolver::release() {
  // Assigning a new record lets go of the image buffers, where clearing the vectors would keep
  // their capacity. It also empties the grey images, which is how warnings recognises a released
  // matcher.
  if (memory) *memory = Memory{};
}

}  // namespace quillmar

// quillmar.disparity: a rectified pair as cv2.imread gives it (uint8, grey
// (H, W) or BGR (H, W, 3)) in, float32 disparities and the bool mask of the
// pixels both views agree on out.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <optional>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quillmar/stereo.h"
#include "shape_text.h"

namespace py = pybind11;

namespace {

using ByteArray = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

using quillmar_python::shapeText;

// An image and the array that holds its pixels (kept alive with it). Rows
// may lie apart, as in a crop of a larger array; other layouts are copied
// once into C order.
struct ImageArgument {
  // The caller's own array, or the C-order copy made of it.
  py::array array;
  // Its pixels point into the buffer of array, so it must not be used once array is gone.
  quillmar::StereoImage image;
};

// Float images in 0..1 (scikit-image's img_as_float) as scikit-image's
// img_as_ubyte makes them 8-bit: times 255 in their own float type,
// rounded half to even, negatives (down to -1) as 0; NumPy does each step,
// so the bytes are those. Anything else is left as it is.
py::object fromFloats(const py::object& object, const char* name) {
  py::array array = py::array::ensure(object);
  if (!array || array.dtype().kind() != 'f') return object;
  const py::module_ numpy = py::module_::import("numpy");
  if (array.size() > 0) {
    if (!py::cast<bool>(numpy.attr("isfinite")(array).attr("all")()))
      throw py::value_error(std::string(name) + " holds NaN or infinite values");
    const py::object low = array.attr("min")(), high = array.attr("max")();
    if (py::cast<double>(low) < -1.0 || py::cast<double>(high) > 1.0)
      throw py::value_error(std::string(name) + " holds float values from " + std::string(py::repr(low)) + " to " +
                            std::string(py::repr(high)) +
                            ": a float image must lie in 0..1 (as img_as_float gives it); pass 0..255 as uint8");
  }
  py::object scaled = numpy.attr("multiply")(array, 255, py::arg("dtype") = array.dtype());
  numpy.attr("rint")(scaled, py::arg("out") = scaled);
  numpy.attr("clip")(scaled, 0, 255, py::arg("out") = scaled);
  return scaled.attr("astype")(numpy.attr("uint8"));
}

// A colour image in red, green, blue order turned to the blue, green, red
// the matcher takes (a view; imageArgument copies it once).
py::object inChannelOrder(const py::object& object, const std::string& channelOrder) {
  if (channelOrder == "bgr") return object;
  py::array array = py::array::ensure(object);
  if (!array || array.ndim() != 3) return object;
  const py::object reversed = py::module_::import("builtins").attr("slice")(py::none(), py::none(), -1);
  return array[py::make_tuple(py::ellipsis(), reversed)];
}

ImageArgument imageArgument(const py::handle& object, const char* name) {
  // What cv2.imread returns for a path it cannot read.
  if (object.is_none())
    throw py::type_error(std::string(name) + " is None: did cv2.imread fail to read the file?");
  py::array array = py::array::ensure(object);
  if (!array)
    throw py::type_error(std::string(name) + " must be an array, not " +
                         std::string(py::str(py::type::of(object).attr("__name__"))));
  if (array.dtype().kind() != 'u' || array.dtype().itemsize() != 1)
    throw py::type_error(std::string(name) + " must hold uint8 values, not " + std::string(py::str(array.dtype())));
  const bool grey = array.ndim() == 2, colour = array.ndim() == 3 && array.shape(2) == 3;
  if (!grey && !colour)
    throw py::value_error(std::string(name) + " must have shape (H, W) or (H, W, 3), not " + shapeText(array));
  if (array.shape(0) < 1 || array.shape(1) < 1 || array.shape(0) > INT_MAX || array.shape(1) > INT_MAX)
    throw py::value_error(std::string(name) + " has shape " + shapeText(array));
  const int channels = grey ? 1 : 3;
  const bool rowsPacked = array.strides(1) == channels && (grey || array.strides(2) == 1);
  // The converting constructor raises what NumPy raised when the copy
  // cannot be made (MemoryError); ensure() would hand back a null array.
  if (!rowsPacked || array.strides(0) < array.shape(1) * channels) array = ByteArray(array);
  quillmar::StereoImage image;
  image.pixels = static_cast<const std::uint8_t*>(array.data());
  image.height = static_cast<int>(array.shape(0));
  image.width = static_cast<int>(array.shape(1));
  image.channels = channels;
  image.stride = static_cast<std::size_t>(array.strides(0));
  return ImageArgument{std::move(array), image};
}

// A fault of validate with the fields named as the keywords name them.
std::string pythonNames(std::string fault) {
  static const std::pair<std::string, std::string> kKeywordOf[] = {
      {"minDisparity", "min_disparity"}, {"medianWindow", "median_window"}, {"censusWindow", "census_window"},
      {"birchfieldTomasi", "bt"}};
  for (const auto& [field, keyword] : kKeywordOf) {
    for (std::size_t at = fault.find(field); at != std::string::npos; at = fault.find(field, at + keyword.size()))
      fault.replace(at, field.size(), keyword);
  }
  return fault;
}

// Each warning as a quillmar.QuillmarWarning pointing at the caller's line
// (the package's wrapper sits between it and this call).
void warnAbout(const std::vector<std::string>& warnings) {
  if (warnings.empty()) return;
  const py::object category = py::module_::import("quillmar").attr("QuillmarWarning");
  for (const std::string& warning : warnings) {
    if (PyErr_WarnEx(category.ptr(), warning.c_str(), 2) != 0) throw py::error_already_set();
  }
}

// The two images as the matcher takes them: floats in 0..1 made 8-bit,
// colour in the channel order given, the same size.
struct ImagePair {
  py::object leftInput, rightInput;  // what the arguments hold, kept alive
  ImageArgument left, right;
};

ImagePair imagePair(const py::object& leftObject, const py::object& rightObject, const std::string& channelOrder) {
  const auto prepared = [&](const py::object& object, const char* name) {
    if (object.is_none()) return object;
    return inChannelOrder(fromFloats(object, name), channelOrder);
  };
  ImagePair pair;
  pair.leftInput = prepared(leftObject, "left");
  pair.rightInput = prepared(rightObject, "right");
  pair.left = imageArgument(pair.leftInput, "left");
  pair.right = imageArgument(pair.rightInput, "right");
  if (pair.left.image.width != pair.right.image.width || pair.left.image.height != pair.right.image.height)
    throw py::value_error("left has shape " + shapeText(pair.left.array) + " but right has shape " +
                          shapeText(pair.right.array) + ": the images must have the same size");
  return pair;
}

void checkChannelOrder(const std::string& channelOrder) {
  if (channelOrder != "bgr" && channelOrder != "rgb")
    throw py::value_error("channel_order must be 'bgr' or 'rgb', not '" + channelOrder + "'");
}

// The options of a call from its keywords, checked as computeDisparity
// checks them, with the keywords' names in the messages.
quillmar::StereoOptions stereoOptions(int labels, int minDisparity, const std::string& cost,
                                      const std::optional<float>& truncate, float weight, int censusWindow, bool bt,
                                      bool bounds, int tolerance, int medianWindow, int threads, bool subpixel,
                                      const std::string& unknown) {
  quillmar::StereoOptions options;
  if (!quillmar::stereoCostNamed(cost, options.cost)) {
    std::string choices;
    for (const std::string& name : quillmar::stereoCostNames()) choices += (choices.empty() ? "'" : "' or '") + name;
    throw py::value_error("cost must be " + choices + "', not '" + cost + "'");
  }
  // As the command line's --bt, which picks the plain difference unless
  // another cost is named.
  if (bt && options.cost == quillmar::StereoCost::adCensus) options.cost = quillmar::StereoCost::absoluteDifference;
  if (unknown != "fill" && unknown != "inf") throw py::value_error("unknown must be 'fill' or 'inf', not '" + unknown + "'");
  options.minDisparity = minDisparity;
  options.truncate = truncate.value_or(0.0f);
  if (truncate && *truncate == 0.0f) throw py::value_error("truncate must be a finite number above 0, not 0");
  options.weight = weight;
  options.censusWindow = censusWindow;
  options.birchfieldTomasi = bt;
  options.unknownInfinity = unknown == "inf";
  options.bounds = bounds;
  options.tolerance = tolerance;
  options.medianWindow = medianWindow;
  options.subpixel = subpixel;
  options.threads = threads;
  if (const std::string fault = quillmar::validate(options, labels); !fault.empty())
    throw py::value_error(pythonNames(fault));
  return options;
}

py::tuple resultArrays(const quillmar::StereoResult& result) {
  const py::ssize_t h = result.height, w = result.width;
  py::array_t<float> disparities({h, w});
  std::memcpy(disparities.mutable_data(), result.disparity.data(), result.disparity.size() * sizeof(float));
  py::array_t<bool> valid({h, w});
  bool* mask = valid.mutable_data();
  for (std::size_t i = 0; i < result.valid.size(); ++i) mask[i] = result.valid[i] != 0;
  return py::make_tuple(std::move(disparities), std::move(valid));
}

// quillmar.disparity's memory: each calling thread keeps a matcher of its
// own, so that its calls after the first find their memory provided (a
// fresh workspace per call had the kernel clear 8 to 11 MB of pages, and
// several times that for the solver, on every Middlebury pair), as a
// StereoSolver does. Freed when the thread ends, or by
// disparity_memory(release=True).
struct ThreadMatcher {
  quillmar::StereoSolver solver;
  quillmar::StereoResult result;
};

ThreadMatcher& threadMatcher() {
  thread_local ThreadMatcher kept;
  return kept;
}

std::uint64_t threadMatcherBytes() {
  const ThreadMatcher& kept = threadMatcher();
  return kept.solver.heldBytes() + kept.result.disparity.capacity() * sizeof(float) + kept.result.valid.capacity();
}

py::tuple disparity(const py::object& leftObject, const py::object& rightObject, int labels, int minDisparity,
                    const std::string& cost, const std::optional<float>& truncate, float weight, int censusWindow,
                    bool bt, bool bounds, int tolerance, int medianWindow, int threads, bool subpixel,
                    const std::string& unknown, const std::string& channelOrder) {
  checkChannelOrder(channelOrder);
  const ImagePair pair = imagePair(leftObject, rightObject, channelOrder);
  const quillmar::StereoOptions options = stereoOptions(labels, minDisparity, cost, truncate, weight, censusWindow, bt,
                                                        bounds, tolerance, medianWindow, threads, subpixel, unknown);
  ThreadMatcher& kept = threadMatcher();
  std::vector<std::string> warnings;
  {
    // pair keeps the arrays referenced; other Python threads run meanwhile.
    py::gil_scoped_release released;
    kept.solver.computeDisparity(pair.left.image, pair.right.image, labels, options, kept.result);
    warnings = kept.solver.warnings(labels, options, kept.result);
  }
  warnAbout(warnings);
  return resultArrays(kept.result);
}

// quillmar.StereoSolver: the options of one disparity call fixed once, and
// the library's StereoSolver with its memory (and the last result's
// buffers) kept from one pair to the next. One call at a time: a second
// thread calling the same object waits for the first.
struct PythonStereoSolver {
  int labels = 0;
  quillmar::StereoOptions options;
  std::string cost, unknown, channelOrder;
  std::optional<float> truncate;
  quillmar::StereoSolver solver;
  quillmar::StereoResult result;
  std::mutex busy;
};

py::tuple compute(PythonStereoSolver& self, const py::object& leftObject, const py::object& rightObject) {
  const ImagePair pair = imagePair(leftObject, rightObject, self.channelOrder);
  std::vector<std::string> warnings;
  py::tuple arrays;
  {
    py::gil_scoped_release released;
    std::lock_guard<std::mutex> lock(self.busy);
    self.solver.computeDisparity(pair.left.image, pair.right.image, self.labels, self.options, self.result);
    warnings = self.solver.warnings(self.labels, self.options, self.result);
    py::gil_scoped_acquire acquired;
    arrays = resultArrays(self.result);
  }
  warnAbout(warnings);
  return arrays;
}

// The option table's names, for the tests that hold the keywords to it.
py::list optionNames() {
  py::list names;
  for (const quillmar::StereoOptionName& name : quillmar::stereoOptionNames())
    names.append(py::make_tuple(name.keyword, name.flag, name.field, name.flagDefault,
                                name.inPython ? py::object(py::str(name.pythonDefault)) : py::object(py::none())));
  return names;
}

}  // namespace

void bindStereo(py::module_& module) {
  module.def("_stereo_option_names", &optionNames,
             "(keyword, flag, field, flag default, Python default) of each option of disparity: '' where the command "
             "line or the record lacks it, None where Python does, '' for a required keyword.");
  // The keywords in the order, and with the defaults, of the option table
  // (stereo/disparity_option_table.cpp) that quillmar-costs disparity
  // follows too; tests/python/test_option_table.py holds them to it.
  module.def("disparity", &disparity, py::arg("left"), py::arg("right"), py::kw_only(), py::arg("labels"),
             py::arg("min_disparity") = 0, py::arg("cost") = "adcensus", py::arg("truncate") = py::none(),
             py::arg("weight") = 1.0f, py::arg("census_window") = 7, py::arg("bt") = false,
             py::arg("bounds") = true, py::arg("tolerance") = 0, py::arg("median_window") = 3,
             py::arg("threads") = 0, py::arg("subpixel") = true, py::arg("unknown") = "fill",
             py::arg("channel_order") = "bgr",
             R"(Disparity map of a rectified stereo pair, as `quillmar-costs disparity` makes it.

left, right: arrays of the same size, grey (H, W) or colour (H, W, 3):
  uint8 as cv2.imread returns them, or floats in 0..1 as scikit-image's
  img_as_float gives them (made 8-bit as img_as_ubyte does).
labels: the number of disparities tried, 1 to 4096: min_disparity to
  min_disparity + labels - 1 (above 256, or where the full-range solve
  would take more than 2 GiB, solved narrowed: a coarse solve of the whole
  range, then a band of labels per tile around it).
The keywords are the options of `quillmar-costs disparity`, snake_case for
kebab-case, with the same defaults:
min_disparity: the smallest disparity; below 0 for verged cameras (a match
  beyond the right image's edge is then not confirmed).
cost: 'adcensus' (colour difference blended with a census comparison) or
  'ad' (grey difference alone).
truncate: T, differences above it cost weight * T; None: the cost's own
  (48 for 'adcensus', 20 for 'ad').
weight: S, the factor of every cost.
census_window: side of the census window, 3, 5 or 7 ('adcensus').
bt: the Birchfield-Tomasi dissimilarity instead of |left - right|; picks
  cost 'ad' as --bt does.
bounds: weaken smoothing across the left image's colour edges.
tolerance: left and right disparities this far apart still agree.
median_window: side of the median over the filled-in pixels, 1 to 255.
threads: worker threads for this call, 0 to 256 (the most the worker pool
  runs); 0 means one per core.
subpixel: refine the disparities below a pixel (as disparity.pfm holds
  them); False gives whole disparities.
unknown: 'fill' (the filled guesses) or 'inf' (+infinity where valid is
  False, Middlebury's unknown), as --unknown.
channel_order: of colour images: 'bgr' (OpenCV's, the default) or 'rgb'
  (scikit-image's, PIL's, imageio's); the grey values depend on it.

Returns (disparity, valid): float32 disparities of shape (H, W), where left
pixel x matches right pixel x - disparity, and a bool array of shape (H, W)
that is True where both views agree and False where the disparity was
filled in from the background. A colour image's grey values are those
OpenCV gives when it reads a colour PNG file as grey, so images from
cv2.imread give the command line's result for the same PNG files.
Each calling thread keeps the memory of its last call for its next one, as
a StereoSolver does (see disparity_memory); the results do not
depend on it. Releases the GIL while it works. Raises TypeError for another dtype or None,
ValueError for a wrong shape or an option out of range, MemoryError when
the problem does not fit in memory.)");

  module.def(
      "disparity_memory",
      [](bool release) {
        if (release) {
          ThreadMatcher& kept = threadMatcher();
          kept.solver.release();
          kept.result = quillmar::StereoResult();
        }
        return threadMatcherBytes();
      },
      py::kw_only(), py::arg("release") = false,
      R"(Bytes of memory quillmar.disparity keeps for the calling thread.

Each thread that calls quillmar.disparity keeps the memory of its last
call (the solver's buffers, the copies of the images), as a StereoSolver
does, so that its next call of the same or a smaller size finds it
provided; it is given back when the thread ends. release: give it back now
(then 0 is returned).)");

  py::class_<PythonStereoSolver>(module, "StereoSolver", R"(A stereo matcher kept between pairs, for a sequence of them (video, a
folder of pairs): its memory (the solver's buffers, the copies of the images,
the last result) is kept from one compute call to the next and reused for a
pair of the same or a smaller size, as OpenCV's StereoSGBM keeps its buffers.
Each compute gives what quillmar.disparity gives with the same options, bit
for bit, and the same warnings.

The keywords are those of quillmar.disparity, with its defaults, checked
here (ValueError when one is out of range). One call at a time per object
(a second thread waits); use one per thread to match on several threads at
once. The library has no right-view map or confidence measure to offer.)")
      .def(py::init([](int labels, int minDisparity, const std::string& cost, const std::optional<float>& truncate,
                       float weight, int censusWindow, bool bt, bool bounds, int tolerance, int medianWindow,
                       int threads, bool subpixel, const std::string& unknown, const std::string& channelOrder) {
             checkChannelOrder(channelOrder);
             auto self = std::make_unique<PythonStereoSolver>();
             self->options = stereoOptions(labels, minDisparity, cost, truncate, weight, censusWindow, bt, bounds,
                                           tolerance, medianWindow, threads, subpixel, unknown);
             self->labels = labels;
             self->cost = cost;
             self->truncate = truncate;
             self->unknown = unknown;
             self->channelOrder = channelOrder;
             return self;
           }),
           py::kw_only(), py::arg("labels"), py::arg("min_disparity") = 0, py::arg("cost") = "adcensus",
           py::arg("truncate") = py::none(), py::arg("weight") = 1.0f, py::arg("census_window") = 7,
           py::arg("bt") = false, py::arg("bounds") = true, py::arg("tolerance") = 0, py::arg("median_window") = 3,
           py::arg("threads") = 0, py::arg("subpixel") = true, py::arg("unknown") = "fill",
           py::arg("channel_order") = "bgr")
      .def("compute", &compute, py::arg("left"), py::arg("right"),
           R"(compute(left, right) -> (disparity, valid)

The disparity map of one rectified pair: left and right as quillmar.disparity
takes them (the same size), the result as it returns it (float32
disparities and the bool mask of the pixels both views confirm, each of
shape (H, W)). Releases the GIL while it works.)")
      .def_property_readonly("labels", [](const PythonStereoSolver& self) { return self.labels; })
      .def_property_readonly("min_disparity", [](const PythonStereoSolver& self) { return self.options.minDisparity; })
      .def_property_readonly("cost", [](const PythonStereoSolver& self) { return self.cost; })
      .def_property_readonly("truncate", [](const PythonStereoSolver& self) { return self.truncate; })
      .def_property_readonly("weight", [](const PythonStereoSolver& self) { return self.options.weight; })
      .def_property_readonly("census_window", [](const PythonStereoSolver& self) { return self.options.censusWindow; })
      .def_property_readonly("bt", [](const PythonStereoSolver& self) { return self.options.birchfieldTomasi; })
      .def_property_readonly("bounds", [](const PythonStereoSolver& self) { return self.options.bounds; })
      .def_property_readonly("tolerance", [](const PythonStereoSolver& self) { return self.options.tolerance; })
      .def_property_readonly("median_window", [](const PythonStereoSolver& self) { return self.options.medianWindow; })
      .def_property_readonly("threads", [](const PythonStereoSolver& self) { return self.options.threads; })
      .def_property_readonly("subpixel", [](const PythonStereoSolver& self) { return self.options.subpixel; })
      .def_property_readonly("unknown", [](const PythonStereoSolver& self) { return self.unknown; })
      .def_property_readonly("channel_order", [](const PythonStereoSolver& self) { return self.channelOrder; })
      .def_property_readonly(
          "held_bytes",
          [](PythonStereoSolver& self) {
            py::gil_scoped_release released;
            std::lock_guard<std::mutex> lock(self.busy);
            return self.solver.heldBytes() + self.result.disparity.capacity() * sizeof(float) +
                   self.result.valid.capacity();
          },
          "Bytes of memory the matcher holds now (its workspace and the last result's buffers).")
      .def(
          "release",
          [](PythonStereoSolver& self) {
            py::gil_scoped_release released;
            std::lock_guard<std::mutex> lock(self.busy);
            self.solver.release();
            self.result = quillmar::StereoResult();
          },
          "Gives the memory back to the system; the next compute obtains it anew.");
}

// quillmar.disparity: a rectified pair as cv2.imread gives it (uint8, grey
// (H, W) or BGR (H, W, 3)) in, float32 disparities and the bool mask of the
// pixels both views agree on out.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>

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
  py::array array;
  quillmar::StereoImage image;
};

ImageArgument imageArgument(const py::handle& object, const char* name) {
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
      {"minDisparity", "min_disparity"}, {"medianWindow", "median_window"}};
  for (const auto& [field, keyword] : kKeywordOf) {
    for (std::size_t at = fault.find(field); at != std::string::npos; at = fault.find(field, at + keyword.size()))
      fault.replace(at, field.size(), keyword);
  }
  return fault;
}

py::tuple disparity(const py::object& leftObject, const py::object& rightObject, int labels, int minDisparity,
                    int threads, const std::string& cost, bool bounds, int tolerance, int medianWindow,
                    bool subpixel) {
  const ImageArgument left = imageArgument(leftObject, "left"), right = imageArgument(rightObject, "right");
  if (left.image.width != right.image.width || left.image.height != right.image.height)
    throw py::value_error("left has shape " + shapeText(left.array) + " but right has shape " +
                          shapeText(right.array) + ": the images must have the same size");
  quillmar::StereoOptions options;
  if (!quillmar::stereoCostNamed(cost, options.cost)) {
    std::string choices;
    for (const std::string& name : quillmar::stereoCostNames()) choices += (choices.empty() ? "'" : "' or '") + name;
    throw py::value_error("cost must be " + choices + "', not '" + cost + "'");
  }
  options.minDisparity = minDisparity;
  options.bounds = bounds;
  options.tolerance = tolerance;
  options.medianWindow = medianWindow;
  options.subpixel = subpixel;
  options.threads = threads;
  if (const std::string fault = quillmar::validate(options, labels); !fault.empty())
    throw py::value_error(pythonNames(fault));
  quillmar::StereoResult result;
  {
    // left and right keep the arrays referenced; other Python threads run
    // meanwhile.
    py::gil_scoped_release released;
    result = quillmar::computeDisparity(left.image, right.image, labels, options);
  }
  const py::ssize_t h = result.height, w = result.width;
  py::array_t<float> disparities({h, w});
  std::memcpy(disparities.mutable_data(), result.disparity.data(), result.disparity.size() * sizeof(float));
  py::array_t<bool> valid({h, w});
  bool* mask = valid.mutable_data();
  for (std::size_t i = 0; i < result.valid.size(); ++i) mask[i] = result.valid[i] != 0;
  return py::make_tuple(std::move(disparities), std::move(valid));
}

}  // namespace

void bindStereo(py::module_& module) {
  module.def("disparity", &disparity, py::arg("left"), py::arg("right"), py::kw_only(), py::arg("labels"),
             py::arg("min_disparity") = 0, py::arg("threads") = 0, py::arg("cost") = "adcensus",
             py::arg("bounds") = true, py::arg("tolerance") = 0, py::arg("median_window") = 3,
             py::arg("subpixel") = true,
             R"(Disparity map of a rectified stereo pair, as `quillmar-costs disparity` makes it.

left, right: uint8 arrays of the same size, grey (H, W) or BGR (H, W, 3),
  as cv2.imread returns them.
labels: the number of disparities tried, 1 to 256: min_disparity to
  min_disparity + labels - 1.
min_disparity: the smallest disparity.
threads: worker threads for this call, 0 to 256 (the most the worker pool
  runs); 0 means one per core.
cost: 'adcensus' (colour difference blended with a census comparison) or
  'ad' (grey difference alone).
bounds: weaken smoothing across the left image's colour edges.
tolerance: left and right disparities this far apart still agree.
median_window: side of the median over the filled-in pixels, 1 to 255.
subpixel: refine the disparities below a pixel (as disparity.pfm holds
  them); False gives whole disparities.

Returns (disparity, valid): float32 disparities of shape (H, W), where left
pixel x matches right pixel x - disparity, and a bool array of shape (H, W)
that is True where both views agree and False where the disparity was
filled in from the background. A colour image's grey values are those
OpenCV gives when it reads a colour PNG file as grey, so images from
cv2.imread give the command line's result for the same PNG files.
Releases the GIL while it works. Raises TypeError for a non-uint8 array,
ValueError for a wrong shape or an option out of range, MemoryError when
the problem does not fit in memory.)");
}

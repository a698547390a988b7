// The extension quillmar._quillmar: solve over NumPy arrays, and disparity
// over images (stereo_bindings.cpp). The package quillmar (python/quillmar/)
// offers its functions with their signatures.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <climits>
#include <functional>
#include <cstring>
#include <string>
#include <utility>

#include "quillmar/quillmar.h"
#include "shape_text.h"
#include "signal_watch.h"

namespace py = pybind11;

// Defined in denoise_bindings.cpp.
void bindDenoise(py::module_& module);

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

using quillmar_python::shapeText;
using quillmar_python::onMainThread;
using quillmar_python::SignalWatch;

// The array as float32 in C order: the caller's own buffer when it is one
// already, otherwise one converted copy. Only floating-point arrays are
// taken; integer or object arrays are refused rather than guessed at.
FloatArray floatArray(const py::handle& object, const char* name, int ndim, const char* expected) {
  py::array array = py::array::ensure(object);
  if (!array) throw py::type_error(std::string(name) + " must be an array, not " +
                                   std::string(py::str(py::type::of(object).attr("__name__"))));
  if (array.ndim() != ndim)
    throw py::value_error(std::string(name) + " must have shape " + expected + ", not " + shapeText(array));
  if (array.dtype().kind() != 'f')
    throw py::type_error(std::string(name) + " must hold floating-point values, not " +
                         std::string(py::str(array.dtype())));
  // The converting constructor raises what NumPy raised when the copy
  // cannot be made (MemoryError, or ValueError for a size no array can
  // have); ensure() would hand back an empty array instead.
  return FloatArray(array);
}

int extent(const py::array& array, int axis, const char* name) {
  const py::ssize_t size = array.shape(axis);
  if (size > INT_MAX) throw py::value_error(std::string(name) + " has shape " + shapeText(array) + ", too large");
  return static_cast<int>(size);
}

// The smoothness keyword's values, the default first.
constexpr std::pair<const char*, quillmar::SmoothnessFunction> kSmoothnessNames[] = {
    {"linear", quillmar::SmoothnessFunction::linear},
    {"quadratic", quillmar::SmoothnessFunction::quadratic},
};

quillmar::SmoothnessFunction smoothnessNamed(const std::string& name) {
  std::string choices;
  for (const auto& [choice, function] : kSmoothnessNames) {
    if (name == choice) return function;
    choices += (choices.empty() ? "'" : "' or '") + std::string(choice);
  }
  throw py::value_error("smoothness must be " + choices + "', not '" + name + "'");
}

py::array_t<std::uint8_t> solve(const py::object& costsObject, int iterations, float c_cost, float d_cost,
                                const py::object& boundsObject, int threads, const std::string& smoothness) {
  const FloatArray costs = floatArray(costsObject, "costs", 3, "(H, W, L)");
  const int height = extent(costs, 0, "costs"), width = extent(costs, 1, "costs"), labels = extent(costs, 2, "costs");
  FloatArray bounds;  // an empty array, not a null one, when there are none
  const float* boundValues = nullptr;
  if (!boundsObject.is_none()) {
    bounds = floatArray(boundsObject, "bounds", 2, "(H, W)");
    if (bounds.shape(0) != costs.shape(0) || bounds.shape(1) != costs.shape(1))
      throw py::value_error("bounds must have shape (" + std::to_string(height) + ", " + std::to_string(width) +
                            ") to match costs, not " + shapeText(bounds));
    boundValues = bounds.data();
  }
  quillmar::Options options;
  options.iterations = iterations;
  options.c_cost = c_cost;
  options.d_cost = d_cost;
  options.threads = threads;
  options.smoothness = smoothnessNamed(smoothness);
  if (const std::string fault = quillmar::validate(options); !fault.empty()) throw py::value_error(fault);
  std::vector<std::uint8_t> labelMap;
  SignalWatch watch;
  const bool checkSignals = onMainThread();
  {
    // The arrays stay referenced by this frame; other Python threads run
    // meanwhile, and may call solve themselves.
    py::gil_scoped_release released;
    labelMap = quillmar::solveLabels(costs.data(), width, height, labels, options, boundValues,
                                     checkSignals ? std::function<bool()>(std::ref(watch)) : std::function<bool()>());
  }
  if (watch.raised) throw py::error_already_set();
  py::array_t<std::uint8_t> result({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)});
  std::memcpy(result.mutable_data(), labelMap.data(), labelMap.size());
  return result;
}

}  // namespace

// quillmar.disparity (stereo_bindings.cpp).
void bindStereo(py::module_& module);
// Defined in cloud_bindings.cpp.
void bindCloud(py::module_& module);

PYBIND11_MODULE(_quillmar, module) {
  module.doc() =
      "Quillmar: coarse-to-fine min-sum belief propagation on a grid of labels (stereo disparity, "
      "restoration, segmentation).";
  module.attr("__version__") = QUILLMAR_VERSION_STRING;
  module.def("solve", &solve, py::arg("costs"), py::kw_only(), py::arg("iterations") = 5, py::arg("c_cost") = 1.0f,
             py::arg("d_cost") = 4.0f, py::arg("bounds") = py::none(), py::arg("threads") = 0,
             py::arg("smoothness") = "linear",
             R"(Labels every pixel of an H x W grid with one of L labels.

costs: array of shape (H, W, L), the data cost of each pixel and label
  (float32; other float dtypes and non-contiguous arrays are converted once).
iterations: checkerboard sweeps on each of the four grid levels.
c_cost, d_cost: the smoothness cost between 4-neighbours,
  min(c_cost * |a - b|, d_cost).
bounds: None or an array of shape (H, W); a pixel's strength s in 0..1
  scales the messages it sends by 1 - s.
threads: worker threads for this call, 0 to 256 (the most the worker pool
  runs); 0 means one per core.
smoothness: 'linear' (the cost above) or 'quadratic',
  min(c_cost * (a - b)^2, d_cost).

Returns a uint8 array of shape (H, W), bit for bit the labels the quillmar
console tool gives for the same floats and settings. Releases the GIL while
it solves, so threads may call it at once. Raises ValueError for a wrong
shape, a size below 1 or more than 256 labels, a NaN in costs or bounds, or
a NaN, infinite or negative c_cost or d_cost, or a smoothness other than
'linear' or 'quadratic'; TypeError for a non-float
array; MemoryError when the float32 copy cannot be made or the problem does
not fit in the memory left (counting what the process and its control
groups use already). Checks for signals every few hundredths of a second
while it solves, between sweeps: Ctrl-C stops the solve there and raises
KeyboardInterrupt.)");
  bindStereo(module);
  bindCloud(module);
  bindDenoise(module);
}

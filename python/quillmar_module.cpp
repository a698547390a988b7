// The Python module quillmar: quillmar.solve over NumPy arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstring>
#include <string>

#include "quillmar/quillmar.h"

namespace py = pybind11;

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

std::string shapeText(const py::array& array) {
  std::string text = "(";
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
    text += std::to_string(array.shape(axis));
    if (axis + 1 < array.ndim() || array.ndim() == 1) text += array.ndim() == 1 ? "," : ", ";
  }
  return text + ")";
}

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
  return FloatArray::ensure(array);
}

int extent(const py::array& array, int axis, const char* name) {
  const py::ssize_t size = array.shape(axis);
  if (size > INT_MAX) throw py::value_error(std::string(name) + " has shape " + shapeText(array) + ", too large");
  return static_cast<int>(size);
}

py::array_t<std::uint8_t> solve(const py::object& costsObject, int iterations, float c_cost, float d_cost,
                                const py::object& boundsObject, int threads) {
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
  std::vector<std::uint8_t> labelMap;
  {
    // The arrays stay referenced by this frame; other Python threads run
    // meanwhile, and may call solve themselves.
    py::gil_scoped_release released;
    labelMap = quillmar::solveLabels(costs.data(), width, height, labels, options, boundValues);
  }
  py::array_t<std::uint8_t> result({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)});
  std::memcpy(result.mutable_data(), labelMap.data(), labelMap.size());
  return result;
}

}  // namespace

PYBIND11_MODULE(quillmar, module) {
  module.doc() =
      "Quillmar: coarse-to-fine min-sum belief propagation on a grid of labels (stereo disparity, "
      "restoration, segmentation).";
  module.def("solve", &solve, py::arg("costs"), py::kw_only(), py::arg("iterations") = 5, py::arg("c_cost") = 1.0f,
             py::arg("d_cost") = 4.0f, py::arg("bounds") = py::none(), py::arg("threads") = 0,
             R"(Labels every pixel of an H x W grid with one of L labels.

costs: array of shape (H, W, L), the data cost of each pixel and label
  (float32; other float dtypes and non-contiguous arrays are converted once).
iterations: checkerboard sweeps on each of the four grid levels.
c_cost, d_cost: the smoothness cost between 4-neighbours,
  min(c_cost * |a - b|, d_cost).
bounds: None or an array of shape (H, W); a pixel's strength s in 0..1
  scales the messages it sends by 1 - s.
threads: worker threads for this call; 0 means one per core.

Returns a uint8 array of shape (H, W), bit for bit the labels the quillmar
console tool gives for the same floats and settings. Releases the GIL while
it solves, so threads may call it at once. Raises ValueError for a wrong
shape, a size below 1 or more than 256 labels, TypeError for a non-float
array, MemoryError when the problem does not fit in memory.)");
}

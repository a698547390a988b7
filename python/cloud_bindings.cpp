// quillmar.point_cloud: the points in space of a disparity map's confirmed
// pixels, as `quillmar-costs disparity --focal --baseline` writes them to
// cloud.ply, as a NumPy array (and their colours).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmar/stereo.h"
#include "shape_text.h"

namespace py = pybind11;

namespace {

using quillmar_python::shapeText;

// Turns a Python argument into a NumPy array, naming the argument in its errors. None is refused
// first because NumPy would wrap it as a zero-dimensional object array, and the caller would then
// complain about its shape instead.
py::array arrayNamed(const py::handle& object, const char* name) {
  if (object.is_none()) throw py::type_error(std::string(name) + " is None");
  // ensure() reports failure through a null array and clears the Python error, so the check below
  // has to raise one of its own.
  py::array array = py::array::ensure(object);
  if (!array)
    throw py::type_error(std::string(name) + " must be an array, not " +
                         std::string(py::str(py::type::of(object).attr("__name__"))));
  return array;
}

// Checks each array as the caller gave it, converts it to packed row-major storage, and only then
// hands plain buffers to the library. The GIL is held throughout. The result is one array, or a
// pair when colours were given.
py::object pointCloud(const py::object& disparityObject, const py::object& validObject, double focal,
                      double baseline, double doffs, const std::optional<double>& cx,
                      const std::optional<double>& cy, const py::object& colorsObject) {
  const py::array disparityArray = arrayNamed(disparityObject, "disparity");
  if (disparityArray.ndim() != 2)
    throw py::value_error("disparity must have shape (H, W), not " + shapeText(disparityArray));
  // This has to look at the original dtype: the forcecast below would quietly accept integers.
  // float16 and float64 pass and become float32.
  if (disparityArray.dtype().kind() != 'f')
    throw py::type_error("disparity must hold floating-point values, not " + std::string(py::str(disparityArray.dtype())));
  const auto disparity = py::array_t<float, py::array::c_style | py::array::forcecast>(disparityArray);
  const py::array validArray = arrayNamed(validObject, "valid");
  // The loop below reads one flag per disparity pixel, so the shapes must agree exactly. The dtype
  // is left open: the cast to bool makes a 0/255 mask work like a True/False one.
  if (validArray.ndim() != 2 || validArray.shape(0) != disparity.shape(0) || validArray.shape(1) != disparity.shape(1))
    throw py::value_error("valid has shape " + shapeText(validArray) + " but disparity has shape " +
                          shapeText(disparity));
  const auto valid = py::array_t<bool, py::array::c_style | py::array::forcecast>(validArray);
  const int height = static_cast<int>(disparity.shape(0)), width = static_cast<int>(disparity.shape(1));
  // Widened before multiplying, so that the product is not computed in int.
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<float> values(disparity.data(), disparity.data() + pixels);
  std::vector<std::uint8_t> keep(pixels);
  for (std::size_t i = 0; i < pixels; ++i) keep[i] = valid.data()[i] ? 1 : 0;
  // The centre of the image, as the command line takes it without --calib.
  const quillmar::StereoCamera camera{focal, cx.value_or(0.5 * (width - 1)), cy.value_or(0.5 * (height - 1)),
                                      baseline, doffs};
  // Declared outside the branch because image.pixels points into this array's buffer, which must
  // still be alive when the library is called.
  py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> colours;
  quillmar::StereoImage image;
  const bool coloured = !colorsObject.is_none();
  if (coloured) {
    const py::array colorsArray = arrayNamed(colorsObject, "colors");
    // The item size rules out uint16, which is also of kind 'u'; bool has a kind of its own and is
    // refused too.
    if (colorsArray.dtype().kind() != 'u' || colorsArray.dtype().itemsize() != 1)
      throw py::type_error("colors must hold uint8 values, not " + std::string(py::str(colorsArray.dtype())));
    // The ndim test comes first: asking a one-dimensional array for shape(1) would raise an index
    // error instead of the message below.
    const bool sameSize = colorsArray.ndim() >= 2 && colorsArray.shape(0) == height && colorsArray.shape(1) == width;
    if (!sameSize || !(colorsArray.ndim() == 2 || (colorsArray.ndim() == 3 && colorsArray.shape(2) == 3)))
      throw py::value_error("colors must have shape (" + std::to_string(height) + ", " + std::to_string(width) +
                            ") or (" + std::to_string(height) + ", " + std::to_string(width) + ", 3), not " +
                            shapeText(colorsArray));
    colours = decltype(colours)(colorsArray);
    image.pixels = colours.data();
    image.width = width;
    image.height = height;
    image.channels = colorsArray.ndim() == 3 ? 3 : 1;
  }
  quillmar::StereoCloud cloud;
  try {
    cloud = quillmar::pointCloud(values, keep, width, height, camera, coloured ? &image : nullptr);
  } catch (const std::invalid_argument& error) {
    std::string message = error.what();
    const std::string prefix = "quillmar::pointCloud: ";
    // Strips the C++ function's name from the start of the message, so Python callers read only
    // the reason. Other exception types pass through to pybind11's own translation.
    if (message.rfind(prefix, 0) == 0) message = message.substr(prefix.size());
    throw py::value_error(message);
  }
  // points is a flat run of x, y, z, so 6 floats make 2 rows. With no points the result is still
  // an array of shape (0, 3), and the copy is skipped.
  const py::ssize_t count = static_cast<py::ssize_t>(cloud.points.size() / 3);
  py::array_t<float> points({count, py::ssize_t{3}});
  if (count > 0) std::memcpy(points.mutable_data(), cloud.points.data(), cloud.points.size() * sizeof(float));
  if (!coloured) return points;
  py::array_t<std::uint8_t> rgb({count, py::ssize_t{3}});
  // Copies by the size of cloud.colours, so that vector must hold three bytes per point, for a
  // grey image as well.
  if (count > 0) std::memcpy(rgb.mutable_data(), cloud.colours.data(), cloud.colours.size());
  return py::make_tuple(std::move(points), std::move(rgb));
}

}  // namespace

void bindCloud(py::module_& module) {
  // Whatever follows valid is keyword-only, and focal and baseline have no default. None for cx or
  // cy arrives as an empty optional, which pointCloud replaces by the centre: 319.5 for a width of
  // 640.
  module.def("point_cloud", &pointCloud, py::arg("disparity"), py::arg("valid"), py::kw_only(), py::arg("focal"),
             py::arg("baseline"), py::arg("doffs") = 0.0, py::arg("cx") = py::none(), py::arg("cy") = py::none(),
             py::arg("colors") = py::none(),
             R"(Points in space of the pixels valid marks, as `quillmar-costs disparity
--focal F --baseline B --doffs D` writes them to cloud.ply.

disparity: float array (H, W), as quillmar.disparity returns it (infinity
  where valid is False is fine: those pixels are left out).
valid: bool array (H, W): the pixels to place.
focal: the focal length in pixels; baseline: the distance between the
  camera centres (the points' unit); doffs: added to every disparity
  (Middlebury's calib.txt doffs).
cx, cy: the principal point; None: the image's centre ((W - 1) / 2,
  (H - 1) / 2), as the command line without --calib.
colors: None, or the left image, uint8 (H, W) or (H, W, 3) in BGR order as
  cv2.imread returns it.

Returns a float32 array (N, 3) of x, y, z with Z = baseline * focal /
(d + doffs), one row per pixel with valid True and d + doffs > 0 in
row-major order; with colors, (points, rgb) with rgb uint8 (N, 3) in red,
green, blue order, as the PLY file holds them.)");
}

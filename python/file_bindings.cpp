// The extension quillmar._files: the image and disparity files of
// quillmar-costs, read and written by the same code the tool uses (OpenCV
// with the tool's encoder settings, the PFM and text writers), so a batch
// run from Python writes the tool's files byte for byte. Kept apart from
// quillmar._quillmar, which does not need OpenCV.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "io/colour_image.h"
#include "io/disparity_picture.h"
#include "io/grey_image.h"

namespace py = pybind11;

namespace {

using ByteArray = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using BoolArray = py::array_t<bool, py::array::c_style | py::array::forcecast>;

// The pixels of an image file as cv2.imread gives them: (H, W) for a grey
// file, (H, W, 3) BGR for a colour one.
py::array readImage(const std::string& path) {
  quillmar::ColourImage image;
  bool read;
  {
    py::gil_scoped_release released;
    read = quillmar::readColourImage(path, image);
  }
  if (!read) throw py::value_error("cannot read the image '" + path + "'");
  std::vector<py::ssize_t> shape{image.height, image.width};
  if (image.channels == 3) shape.push_back(3);
  py::array_t<std::uint8_t> pixels(shape);
  std::memcpy(pixels.mutable_data(), image.pixels.data(), image.pixels.size());
  return pixels;
}

void writeImage(const std::string& path, const py::object& object) {
  const ByteArray pixels = ByteArray::ensure(object);
  if (!pixels || (pixels.ndim() != 2 && !(pixels.ndim() == 3 && pixels.shape(2) == 3)))
    throw py::value_error("image must be a uint8 array of shape (H, W) or (H, W, 3)");
  bool written;
  {
    py::gil_scoped_release released;
    written = quillmar::writeImagePixels(path, static_cast<int>(pixels.shape(1)), static_cast<int>(pixels.shape(0)),
                                         pixels.ndim() == 3 ? 3 : 1, pixels.data());
  }
  if (!written) throw py::value_error("cannot write '" + path + "'");
}

// The five files of `quillmar-costs disparity` (labels.txt, disparity.png,
// disparity-color.png, disparity.pfm, valid.png) from the refined map and
// its mask as quillmar.disparity returns them. The whole disparities are
// the refined ones rounded, as the pipeline makes them.
void writeDisparityFiles(const std::string& folder, const py::object& disparityObject, const py::object& validObject,
                         int minDisparity, int labels, bool unknownInfinity) {
  const FloatArray refined = FloatArray::ensure(disparityObject);
  const BoolArray validity = BoolArray::ensure(validObject);
  if (!refined || refined.ndim() != 2) throw py::value_error("disparity must be a float32 array of shape (H, W)");
  if (!validity || validity.ndim() != 2 || validity.shape(0) != refined.shape(0) ||
      validity.shape(1) != refined.shape(1))
    throw py::value_error("valid must be a bool array of the disparity's shape");
  const int w = static_cast<int>(refined.shape(1)), h = static_cast<int>(refined.shape(0));
  // The whole disparities are the refined ones rounded: infinity (a map
  // computed with unknown='inf') has none; unknown_infinity writes it.
  const float* checked = refined.data();
  for (py::ssize_t i = 0; i < refined.size(); ++i)
    if (!std::isfinite(checked[i]))
      throw py::value_error("disparity must be finite (compute it with unknown='fill'; unknown_infinity=True writes "
                            "infinity in disparity.pfm where valid is False)");
  std::string failed;
  {
    py::gil_scoped_release released;
    const std::size_t count = static_cast<std::size_t>(w) * h;
    const float* values = refined.data();
    const bool* confirmed = validity.data();
    std::vector<int> whole(count);
    for (std::size_t i = 0; i < count; ++i) whole[i] = static_cast<int>(std::lround(values[i]));
    const int largest = minDisparity + labels - 1;
    const double scale = quillmar::greyScaleFor(largest);
    const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    std::vector<float> floats(values, values + count);
    quillmar::GreyImage valid = quillmar::makeGreyImage(w, h);
    for (std::size_t i = 0; i < count; ++i) {
      valid.pixels[i] = confirmed[i] ? 255 : 0;
      if (unknownInfinity && !confirmed[i]) floats[i] = std::numeric_limits<float>::infinity();
    }
    // In the tool's order, so a run stopped between two files leaves the
    // same partial set.
    if (!quillmar::writeDisparityText(base + "labels.txt", whole, w, h)) failed = base + "labels.txt";
    else if (!quillmar::writeGreyImage(base + "disparity.png", quillmar::disparityGrey(whole, w, h, scale)))
      failed = base + "disparity.png";
    else if (!quillmar::writeColourImage(base + "disparity-color.png",
                                         quillmar::disparityColour(whole, w, h, largest)))
      failed = base + "disparity-color.png";
    else if (!quillmar::writeDisparityPfm(base + "disparity.pfm", floats, w, h)) failed = base + "disparity.pfm";
    else if (!quillmar::writeGreyImage(base + "valid.png", valid)) failed = base + "valid.png";
  }
  if (!failed.empty()) throw py::value_error("cannot write '" + failed + "'");
}

}  // namespace

PYBIND11_MODULE(_files, module) {
  module.doc() = "The image and disparity files of quillmar-costs, written by the tool's own code.";
  module.def("read_image", &readImage, py::arg("path"),
             "The pixels of an image file: uint8 (H, W) for grey, (H, W, 3) BGR for colour, as cv2.imread and "
             "quillmar-costs read it. Raises ValueError when the file cannot be read.");
  module.def("write_image", &writeImage, py::arg("path"), py::arg("image"),
             "Writes uint8 pixels (H, W) or BGR (H, W, 3) in the format path's extension names, as "
             "quillmar-costs writes denoised.png.");
  module.def("write_disparity_files", &writeDisparityFiles, py::arg("folder"), py::arg("disparity"),
             py::arg("valid"), py::kw_only(), py::arg("min_disparity"), py::arg("labels"),
             py::arg("unknown_infinity") = false,
             "Writes labels.txt, disparity.png, disparity-color.png, disparity.pfm and valid.png into folder (which "
             "must exist) as quillmar-costs disparity writes them.");
}

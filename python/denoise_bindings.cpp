// quillmar.denoise: restoration of a noisy 8-bit image, as the command
// quillmar-costs denoise does it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

#include "quillmar/denoise.h"

namespace py = pybind11;

namespace {

py::array_t<std::uint8_t> denoiseImage(const py::object& imageObject, int levels, const py::object& sigma,
                                       float weight, float truncate, int iterations, int threads) {
  py::array array = py::array::ensure(imageObject);
  if (!array) throw py::type_error("image must be an array");
  if (array.dtype().kind() != 'u' || array.itemsize() != 1)
    throw py::type_error("image must hold uint8 values, not " + std::string(py::str(array.dtype())));
  const bool colour = array.ndim() == 3;
  if (array.ndim() != 2 && !(colour && array.shape(2) == 3))
    throw py::value_error("image must have shape (H, W) or (H, W, 3)");
  using Bytes = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;
  const Bytes image = Bytes::ensure(array);
  const int height = static_cast<int>(image.shape(0)), width = static_cast<int>(image.shape(1));
  const int channels = colour ? 3 : 1;
  quillmar::DenoiseOptions options;
  options.levels = levels;
  options.sigma = sigma.is_none() ? 0.0f : sigma.cast<float>();
  if (!sigma.is_none() && !(options.sigma > 0.0f)) throw py::value_error("sigma must be above 0 or None");
  options.weight = weight;
  options.truncate = truncate;
  options.iterations = iterations;
  options.threads = threads;
  if (const std::string fault = quillmar::validate(options); !fault.empty()) throw py::value_error(fault);
  quillmar::DenoisedImage result;
  {
    py::gil_scoped_release released;
    result = quillmar::denoise(image.data(), width, height, channels, static_cast<std::ptrdiff_t>(width) * channels,
                               options);
  }
  std::vector<py::ssize_t> shape{height, width};
  if (colour) shape.push_back(3);
  py::array_t<std::uint8_t> out(shape);
  std::memcpy(out.mutable_data(), result.pixels.data(), result.pixels.size());
  return out;
}

}  // namespace

void bindDenoise(py::module_& module) {
  module.def("denoise", &denoiseImage, py::arg("image"), py::kw_only(), py::arg("levels") = 256,
             py::arg("sigma") = py::none(), py::arg("weight") = 0.0f, py::arg("truncate") = 0.0f,
             py::arg("iterations") = 0, py::arg("threads") = 0,
             R"(Restores a noisy 8-bit image by belief propagation, as quillmar-costs denoise does.

image: uint8 array of shape (H, W) (grey) or (H, W, 3) (colour in any
  channel order, as cv2.imread gives it).
levels: grey levels of the result, 2 to 256; level k is round(k * 255 / (levels - 1)).
sigma: the noise's standard deviation in grey levels; None estimates it from the image.
weight, truncate: the data cost S * min((grey - level)^2, T); 0 takes S = 1
  and T from sigma.
iterations: sweeps per grid level; 0 takes the default.
threads: worker threads for this call; 0 means one per core.

Returns a uint8 array of the image's shape, equal to the denoised.png that
quillmar-costs denoise writes for the same image and options. Releases the
GIL while it works. Raises ValueError for a wrong shape or option,
TypeError for a non-uint8 array, MemoryError when it does not fit in memory.)");
}

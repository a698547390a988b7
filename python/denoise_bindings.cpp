// quillmar.denoise: restoration of a noisy 8-bit image, as the command
// quillmar-costs denoise does it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "quillmar/denoise.h"
#include "shape_text.h"
#include "signal_watch.h"

namespace py = pybind11;

namespace {

using quillmar_python::onMainThread;
using quillmar_python::SignalWatch;

// Validates the array and the options while the GIL is held, runs the solver without it, then
// reports an interrupt or copies the pixels into a new array.
py::array_t<std::uint8_t> denoiseImage(const py::object& imageObject, int levels, std::optional<float> sigma,
                                       float weight, float truncate, int iterations, int threads) {
  py::array array = py::array::ensure(imageObject);
  if (!array)
    throw py::type_error("image must be an array, not " +
                         std::string(py::str(py::type::of(imageObject).attr("__name__"))));
  // Tested before the conversion to Bytes, whose forcecast would squeeze wider values into 8 bits.
  // None also ends here, as an array of dtype object.
  if (array.dtype().kind() != 'u' || array.itemsize() != 1)
    throw py::type_error("image must hold uint8 values, not " + std::string(py::str(array.dtype())));
  const bool colour = array.ndim() == 3;
  if (array.ndim() != 2 && !(colour && array.shape(2) == 3))
    throw py::value_error("image must have shape (H, W) or (H, W, 3)");
  // Rejects empty images and keeps both sides within int, which the casts below depend on.
  if (array.shape(0) < 1 || array.shape(1) < 1 || array.shape(0) > INT_MAX || array.shape(1) > INT_MAX)
    throw py::value_error("image has shape " + quillmar_python::shapeText(array));
  using Bytes = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;
  // The converting constructor raises what NumPy raised when the copy of a
  // strided or broadcast array cannot be made (MemoryError); ensure() would
  // hand back a null array.
  const Bytes image(array);
  const int height = static_cast<int>(image.shape(0)), width = static_cast<int>(image.shape(1));
  const int channels = colour ? 3 : 1;
  quillmar::DenoiseOptions options;
  options.levels = levels;
  options.sigma = sigma.value_or(0.0f);
  // None has already become 0 in options, so an explicit 0 must be refused here or it would pass
  // for None. The negated comparison catches NaN as well, since NaN > 0 is false.
  if (sigma && !(*sigma > 0.0f && std::isfinite(*sigma)))
    throw py::value_error("sigma must be a finite number above 0 or None, not " + std::to_string(*sigma));
  options.weight = weight;
  options.truncate = truncate;
  options.iterations = iterations;
  options.threads = threads;
  // validate returns the fault as text, empty when there is none. It runs before the GIL is
  // released, because raising a Python exception needs the GIL.
  if (const std::string fault = quillmar::validate(options); !fault.empty()) throw py::value_error(fault);
  quillmar::DenoisedImage result;
  SignalWatch watch;
  // std::ref makes the callback act on this watch rather than on a copy, so raised can be read
  // afterwards; watch must therefore outlive the call. Python runs signal handlers only on the
  // main thread, so other threads get an empty function.
  const std::function<bool()> stop = onMainThread() ? std::function<bool()>(std::ref(watch)) : std::function<bool()>();
  {
    // No Python object may be created or changed inside this block. The local image keeps its
    // buffer referenced while the solver reads it.
    py::gil_scoped_release released;
    // The stride is in bytes and follows from the packed layout of Bytes: a colour row 640 pixels
    // wide takes 1920.
    result = quillmar::denoise(image.data(), width, height, channels, static_cast<std::ptrdiff_t>(width) * channels,
                               options, stop);
  }
  // Must come after the block, with the GIL held again: error_already_set takes over the pending
  // Python exception. The result is dropped in that case.
  if (watch.raised) throw py::error_already_set();
  std::vector<py::ssize_t> shape{height, width};
  if (colour) shape.push_back(3);
  py::array_t<std::uint8_t> out(shape);
  std::memcpy(out.mutable_data(), result.pixels.data(), result.pixels.size());
  return out;
}

}  // namespace

void bindDenoise(py::module_& module) {
  // The zero defaults reach the options unchanged; only sigma is translated, from None to 0.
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
iterations: sweeps per grid level, 0 to 1000 (as the command line's 1 to
  1000, a bound on how long a call runs); 0 takes the default.
threads: worker threads for this call, 0 to 256 (the most the worker pool
  runs); 0 means one per core.

Returns a uint8 array of the image's shape, equal to the denoised.png that
quillmar-costs denoise writes for the same image and options. Releases the
GIL while it works, and checks for signals every few hundredths of a second
between sweeps: Ctrl-C stops it there and raises KeyboardInterrupt. Raises
ValueError for a wrong shape or an option out of range (sigma, weight or
truncate NaN or infinite among them), TypeError for a non-uint8 array or an
option of the wrong type, MemoryError when it does not fit in memory (the
copy of a strided or broadcast image included).)");
}

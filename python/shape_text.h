#pragma once
// An array's shape as Python prints it, for the bindings' messages.
#include <pybind11/numpy.h>

#include <string>

namespace quillmar_python {

inline std::string shapeText(const pybind11::array& array) {
  std::string text = "(";
  for (pybind11::ssize_t axis = 0; axis < array.ndim(); ++axis) {
    text += std::to_string(array.shape(axis));
    if (axis + 1 < array.ndim() || array.ndim() == 1) text += array.ndim() == 1 ? "," : ", ";
  }
  return text + ")";
}

}  // namespace quillmar_python

#pragma once

#include <pybind11/pybind11.h>

namespace trellic::utils {

namespace py = pybind11;

// The text wrapped in a 24-bit foreground colour escape and the reset sequence.
py::str colored(py::handle text, py::handle rgb);

}  // namespace trellic::utils

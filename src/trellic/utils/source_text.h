// C++ interface of `utils.source_text`: indentation of source text.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::utils {

namespace py = pybind11;

// The leading white space of the first line that holds anything else; "" if none.
py::str leading_indent(py::handle text);

}  // namespace trellic::utils

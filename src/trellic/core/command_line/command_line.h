// Shared between the files of the command-line module.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::core {

namespace py = pybind11;

// The `PathScriptTarget` for a script `name` found on the search path (a name
// with a "/" is taken as a path), or None. A native program raises `FatalError`.
py::object find_script(py::object argv, py::object name);

}  // namespace trellic::core

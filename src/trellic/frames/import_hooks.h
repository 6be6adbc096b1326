// What the command line needs of the import hook.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::frames {

namespace py = pybind11;

// The module spec of a dotted name (as `importlib.util.find_spec`), found without
// running the code of its parent packages: a package that is not loaded yet is
// found on its path, not imported, so that the program's packages first load once
// the import hook is installed. Falls back to `importlib.util.find_spec` (which
// imports the parents) when the walk finds nothing: a parent package that sets
// its `__path__` in its own code, a finder of the program's own.
py::object find_spec(py::handle name);

}  // namespace trellic::frames

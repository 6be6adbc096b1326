// Shared between the files of the command-line module.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::core {

namespace py = pybind11;

// The `PathScriptTarget` for a script `name` found on the search path (a name
// with a "/" is taken as a path), or None. A native program raises `FatalError`.
py::object find_script(py::object argv, py::object name);

// Automatic garbage collection waits while the tool starts: the start makes tens
// of thousands of objects that stay alive (classes, functions, records), and the
// collections they set off find nothing to free. A command pauses it for its run;
// `end_start_collection_pause()` turns it back on before the program's main module
// runs and before a launcher waits for its child, and the command's end does if
// neither came. Collection that was off when the command began stays off.
void start_collection_pause();
void end_start_collection_pause();

}  // namespace trellic::core

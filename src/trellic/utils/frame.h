// C++ interface of `utils.frame`: frames of the debugger and of the tool's
// debugger bridge, the main thread's frame and frame-locals write-back.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::utils {

namespace py = pybind11;

// Whether the frame runs pydevd's code or the debugger bridge's Python text.
bool is_internal_frame(py::handle frame);

// The main thread's innermost frame that is not internal.
py::object main_thread_frame();

// Copies the frame's `f_locals` mapping back into its fast locals and cells; a
// name missing from the mapping becomes unbound.
void locals_to_fast(py::handle frame);

}  // namespace trellic::utils

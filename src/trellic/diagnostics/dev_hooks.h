// The development hooks: counters, reload callbacks and the developer switches
// of test builds. Call the hooks through the shared instance, e.g.
// `dev_hooks().attr("on_reload")()`.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::diagnostics {

namespace py = pybind11;

// The shared `dev_hooks` instance (looked up at the call).
py::object dev_hooks();

}  // namespace trellic::diagnostics

// The core handle: how every part reaches the running Core.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::core {

namespace py = pybind11;

// True when a running Core is published in builtins ("__dm_core__").
bool core_ready();

// The running Core; RuntimeError("Core not ready") before it is published.
py::object running_core();

}  // namespace trellic::core

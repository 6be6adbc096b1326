// Small helpers for the reload core's C++ bodies: importing pydevd (and the
// interop helpers under the names the core's files use).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/dev_hooks.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/interop/interop.h"

namespace trellic::core {

namespace py = pybind11;

using trellic::with_context;  // interop/context.h

// A module of the extension by relative name, imported at the point of use.
inline py::object mod(const char *relative);

// The shared objects the core's files reach, looked up at the call.
using diagnostics::anonymizer;
using diagnostics::app_log;
using diagnostics::dev_hooks;
inline py::object errors();     // `diagnostics.errors`
inline py::object constants();  // `app_constants`

// Imports pydevd. Outside a debugging session its import would warn about the
// interpreter's frozen modules, which matters only when debugging: the check is
// switched to the debugger's debug log for this import.
py::object import_pydevd();

// Whether pydevd is loaded: a debugger is attached, or being attached. Until
// then nothing of the tool imports it (a large import that only a debugging
// session needs).
bool pydevd_loaded();
// Whether pydevd can be imported, found on the search path without importing it.
bool pydevd_importable();

using trellic::text_of;  // interop/values.h

}  // namespace trellic::core

#include "trellic/submodules.h"

inline pybind11::object trellic::core::mod(const char *relative) { return trellic::import(relative); }
inline pybind11::object trellic::core::errors() { return mod("diagnostics.errors"); }
inline pybind11::object trellic::core::constants() { return mod("app_constants"); }

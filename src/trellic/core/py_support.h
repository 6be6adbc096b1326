// Small helpers for the reload core's C++ bodies: running a block inside a Python
// context manager, and importing pydevd.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace trellic::core {

namespace py = pybind11;

// Runs `body` inside `with cm:`. An exception of the body is offered to
// `cm.__exit__`; a true answer suppresses it, otherwise it propagates. An
// exception raised by `__exit__` itself (a guard raising its own error)
// propagates in its place. Returns true when the body ran to its end.
bool with_context(py::object cm, const std::function<void()> &body);

// A module of the extension by relative name, imported at the point of use.
inline py::object mod(const char *relative);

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

// `format(value, "")`, as the messages of the command line build their texts.
std::string text_of(py::handle value);

}  // namespace trellic::core

#include "trellic/submodules.h"

inline pybind11::object trellic::core::mod(const char *relative) { return trellic::import(relative); }

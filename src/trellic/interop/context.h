// Running a C++ block inside a Python context manager.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace trellic {

namespace py = pybind11;

// Runs `body` inside `with cm:`, as the statement does. Any exception of the body
// (a Python error, one of pybind11's exception types, another C++ exception) is
// offered to `cm.__exit__` as the Python exception it stands for, with its whole
// traceback and as the exception being handled while `__exit__` runs; a true
// answer suppresses it, otherwise the body's exception propagates. An exception
// raised by `__exit__` itself propagates in its place. Returns true when the body
// ran to its end.
bool with_context(py::handle cm, const std::function<void()> &body);

}  // namespace trellic

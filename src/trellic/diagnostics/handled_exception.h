// Python exceptions caught in C++.
//
// Code of the tool that catches a Python exception in C++ (`catch
// (py::error_already_set &)`) and hands it on to Python code that asks for "the
// exception being handled" (`traceback.format_exc`, `traceback.print_exc`, a
// bare `raise`, the logger's `include_traceback`) holds a HandlingException for
// as long as that Python code runs:
//
//     try { ... } catch (py::error_already_set &e) {
//         py::object exc = exception_value(e);
//         HandlingException handling(exc);
//         log_error("Couldn't do it", py::none(), /*include_traceback=*/true);
//     }
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::diagnostics {

namespace py = pybind11;

// The exception object of a caught error, with its traceback attached.
py::object exception_value(const py::error_already_set &e);

// Inside a `catch`: the caught C++ exception as a Python exception object
// (pybind11's own exception types and std::exception become the Python
// exception that pybind11 would raise for them).
py::object current_exception_value();

// True for an instance of `Exception`; false for `BaseException`s outside it
// (`KeyboardInterrupt`, `SystemExit`, `UserCodeError`).
bool is_ordinary_exception(py::handle exc);

// Raises the exception object again, with its own traceback.
[[noreturn]] void reraise(py::handle exc);

// Makes `exc` the exception being handled (`sys.exc_info()`) for the scope.
class HandlingException {
public:
    explicit HandlingException(py::handle exc);
    ~HandlingException();
    HandlingException(const HandlingException &) = delete;
    HandlingException &operator=(const HandlingException &) = delete;

private:
    PyObject *saved_;
};

}  // namespace trellic::diagnostics

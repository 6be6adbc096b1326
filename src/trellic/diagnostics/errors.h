// The package's exception types, error handlers and guards, for C++ callers.
//
// A failure of the tool is an internal error: reported, logged with its
// traceback, shown to the user as a fixed text, and fatal when asked to be. A
// failure of the user's code is shown as a cleaned red traceback and travels up as
// `UserCodeError` (a BaseException, so handlers for Exception let it pass).
//
//     guard_internal_errors([&] { start_watcher(); }, /*critical=*/true, shutdown_callable);
//     guard_user_code([&] { run_user_hook(); });      // raises UserCodeError on failure
//     guard_all_errors([&] { call_config_hook(); }, /*critical=*/false);
//     raise_internal_error(data);                      // data["reason"] = "Changed base class", ...
//
// The guards behave exactly as the Python context managers of the `errors`
// module: an exception that passes a guard unchanged is rethrown as it was.
#pragma once

#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <utility>

namespace trellic::diagnostics {

namespace py = pybind11;

// One of ToolError, InternalError, HandledError, UserCodeError, FatalError, AbortError.
py::object error_type(const char *name);

// Raises InternalError(data=data) (empty text), or InternalError(data) whose text
// is that of the dict.
[[noreturn]] void raise_internal_error(py::dict data, bool dict_as_text = false);

// Raises FatalError(message): the command line prints it in red and exits with 1.
[[noreturn]] void raise_fatal_error(py::str message);

py::str clean_traceback(py::handle text);
void format_user_exception(py::handle exc);
// "Type: message" of the exception's standard form, with its notes on the
// lines after it (a syntax error's location left out).
py::str exception_line(py::handle exc);

// The one reaction to a failure of the tool (call it while `exc` is the exception
// being handled: inside a Python `except`, or under HandlingException).
void handle_internal_error(py::handle exc, bool fatal = false);

// While a QuietUserErrors lives on a thread, the user-code guards of that thread
// wrap the user's error as usual but do not show it: for a step whose caller
// hands the error on to code that shows or handles it (the parse of a module
// being imported, whose SyntaxError goes to the import statement).
class QuietUserErrors {
public:
    QuietUserErrors();
    ~QuietUserErrors();
    QuietUserErrors(const QuietUserErrors &) = delete;
    QuietUserErrors &operator=(const QuietUserErrors &) = delete;
};

namespace detail {
// Called inside a `catch (...)` around a guarded body; rethrows or raises the
// guard's replacement, or returns when the guard ends the error there.
void internal_guard_caught(bool critical, py::handle on_error);
void user_guard_caught();
void all_guard_caught(bool critical);
}  // namespace detail

template <typename F>
void guard_internal_errors(F &&body, bool critical = false, py::handle on_error = py::none()) {
    try {
        std::forward<F>(body)();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        detail::internal_guard_caught(critical, on_error);
    }
}

template <typename F>
void guard_user_code(F &&body) {
    try {
        std::forward<F>(body)();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        detail::user_guard_caught();
    }
}

template <typename F>
void guard_all_errors(F &&body, bool critical) {
    try {
        std::forward<F>(body)();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        detail::all_guard_caught(critical);
    }
}

}  // namespace trellic::diagnostics

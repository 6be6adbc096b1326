// Helpers shared by the event merger and the watcher: the neighbouring services
// they call (looked up at the time of the call) and small Python idioms in C++.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace trellic::watch {

namespace py = pybind11;

bool truthy(py::handle value);

// `pathlib.Path(value)`.
py::object make_path(py::handle value);

// The package logger's level operations; `data` may be None.
void log_info(const std::string &msg, py::handle data);
void log_warning(const std::string &msg, py::handle data);
// Logs at ERROR with the traceback of `error` attached, as if it were being handled.
void log_error(const std::string &msg, py::handle data, py::error_already_set &error);

// The display form of a path for log lines (the anonymiser's `alias_path`).
std::string alias_path(py::handle path);

// True for the exception that the internal-error guard raises after it has
// reported the error itself.
bool is_handled_error(py::error_already_set &error);

// Holds a `threading.Lock` (acquired with the interpreter lock released while it
// waits) for the scope.
class HeldLock {
public:
    explicit HeldLock(py::object lock);
    ~HeldLock();
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

private:
    py::object lock_;
};

// Runs `body` inside a Python context manager, as a `with` statement does: the
// manager's `__exit__` sees the exception and may replace or swallow it.
template <typename F>
void run_in_context(py::object manager, F &&body) {
    py::object type = py::type::of(manager);
    py::object exit = type.attr("__exit__");
    type.attr("__enter__")(manager);
    auto leave_with = [&](py::error_already_set &error) {
        if (truthy(exit(manager, error.type(), error.value(), error.trace()))) return;
        throw error;
    };
    try {
        body();
    } catch (py::error_already_set &error) {
        leave_with(error);
        return;
    } catch (py::builtin_exception &error) {
        error.set_error();
        py::error_already_set fetched;
        leave_with(fetched);
        return;
    }
    exit(manager, py::none(), py::none(), py::none());
}

// The internal-error guard of the diagnostics package, with its defaults.
py::object internal_errors_guard();

}  // namespace trellic::watch

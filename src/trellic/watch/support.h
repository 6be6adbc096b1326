// Small helpers shared by the event merger and the watcher.
#pragma once

#include <pybind11/pybind11.h>

#include "trellic/diagnostics/handled_exception.h"

namespace trellic::watch {

namespace py = pybind11;

bool truthy(py::handle value);

// `pathlib.Path(value)`.
py::object make_path(py::handle value);

// The display form of a path for log lines, as text.
std::string shown_path(py::handle path);

// True for the exception that the internal-error guard raises once it has
// reported the error itself.
bool is_handled_error(py::handle exc);

// Holds a `threading.Lock` for the scope; acquiring it releases the interpreter
// lock while it waits.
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
    try {
        body();
    } catch (...) {
        py::object exc = diagnostics::current_exception_value();
        if (truthy(exit(manager, py::type::of(exc), exc, exc.attr("__traceback__")))) return;
        diagnostics::reraise(exc);
    }
    exit(manager, py::none(), py::none(), py::none());
}

// A new internal-error guard of the diagnostics package, with its defaults.
py::object internal_errors_guard();

}  // namespace trellic::watch

#include "trellic/interop/interop.h"
#include "trellic/watch/watcher/support.h"

#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/submodules.h"

namespace trellic::watch {

// A path of the concrete class already (what imports and events mostly pass) is
// taken as it is: `Path` would make an equal copy of it, which costs more than
// the rest of a watch test.
py::object make_path(py::handle value) {
    py::module_ pathlib = trellic::imported_module("pathlib");
    for (const char *concrete : {"PosixPath", "WindowsPath"})
        if (Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject *>(pathlib.attr(concrete).ptr()))
            return py::reinterpret_borrow<py::object>(value);
    return pathlib.attr("Path")(value);
}

py::module_ events_module() { return trellic::imported_module("watchdog.events"); }

py::object event_class(const char *name) { return events_module().attr(name); }

std::string shown_path(py::handle path) { return py::str(diagnostics::alias_path(path)); }

bool is_handled_error(py::handle exc) { return py::isinstance(exc, diagnostics::error_type("HandledError")); }

namespace {
thread_local std::optional<double> dispatched_arrival;
}

EventArrival::EventArrival(double at) : outer_(dispatched_arrival) { dispatched_arrival = at; }

EventArrival::~EventArrival() { dispatched_arrival = outer_; }

std::optional<double> EventArrival::current() { return dispatched_arrival; }

HeldLock::HeldLock(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }

HeldLock::~HeldLock() {
    try {
        lock_.attr("release")();
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("releasing the event merger's lock");
    }
}

}  // namespace trellic::watch

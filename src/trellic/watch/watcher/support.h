// Small helpers shared by the event merger and the watcher.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "trellic/diagnostics/handled_exception.h"
#include "trellic/interop/interop.h"

namespace trellic::watch {

namespace py = pybind11;


// `watchdog.events` (loaded with the watcher), and one of its event classes:
// taken from `sys.modules`, as every event of a save asks.
py::module_ events_module();
py::object event_class(const char *name);

// `pathlib.Path(value)`.
py::object make_path(py::handle value);

// The display form of a path for log lines, as text.
std::string shown_path(py::handle path);

// True for the exception that the internal-error guard raises once it has
// reported the error itself.
bool is_handled_error(py::handle exc);

// The time (`time.monotonic()`) at which the event that the observer's thread is
// handing to the watcher came in, before the watcher's own filter ran: a batch
// started by that event counts its merge period from then. Set for the scope of
// one dispatch, on the thread that dispatches.
class EventArrival {
public:
    explicit EventArrival(double at);
    ~EventArrival();
    EventArrival(const EventArrival &) = delete;
    EventArrival &operator=(const EventArrival &) = delete;
    // The arrival of the event this thread is dispatching; none outside a dispatch.
    static std::optional<double> current();

private:
    std::optional<double> outer_;
};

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

}  // namespace trellic::watch

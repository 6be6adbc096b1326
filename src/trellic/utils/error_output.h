// Error output, process exit and the signal-handler registry of `utils.utils`.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::utils {

namespace py = pybind11;

// Writes the text as one red line on the error stream (`sys.__stderr__`, or the
// current `sys.stderr` in a unit-test build) and flushes it.
void print_error(py::handle text);

// Waits with `time.sleep` (looked up at the call).
void sleep(py::handle seconds);

// Shuts the core down when one runs, logs "Exiting with code N" and ends the
// process with `os._exit(code)`. Returns only if `os._exit` was replaced, by
// raising SystemExit.
[[noreturn]] void exit_process(int code);

// Registers `callback(signum, frame)` for the signals with a priority (higher
// runs first), through `SignalHandlers.add_handler`.
void add_signal_handler(py::handle callback, py::handle signals, int priority);

}  // namespace trellic::utils

// Error output, process exit and the signal-handler registry of `utils.utils`.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::utils {

namespace py = pybind11;

// Writes the text as one red line on the error stream (`sys.__stderr__`, or the
// current `sys.stderr` in a unit-test build) and flushes it.
void print_error(py::handle text);

// Prints the text and its line break for the user through `print` (looked up at
// the call) in one write, flushed with `flush`. `print` writes the two apart, and
// a write that reaches the terminal or pipe lets the program's threads run: a
// line the program printed meanwhile would end up glued to the end of this one.
void print_line(py::handle text, bool flush = true);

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

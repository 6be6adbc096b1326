// The package logger `app_log` for C++ callers.
//
// Every call goes through the Python object `kavesto.trellic.diagnostics.logger.app_log`
// (looked up at the call), so what tests replace on it is honoured.
//
//     using namespace trellic::diagnostics;
//     log_info("Reloading " + path_text, data);             // data: a dict or None
//     log_message("Hot reloaded file ...");                 // printed for the user, logged at MSG
//     log_message(error_text, py::none(), /*print_error=*/true);
//     try { ... } catch (py::error_already_set &e) {
//         HandlingException handling(exception_value(e));   // handled_exception.h
//         log_error("Couldn't apply", data, /*include_traceback=*/true);
//     }
//
// Pass the user's names and paths through the anonymiser (anonymizer.h) before
// they go into a message or its data. Build costly data only when
// `log_enabled(level)` says the record would be kept.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace trellic::diagnostics {

namespace py = pybind11;

// The levels of LogLevel.
enum Level : int { LEVEL_DEBUG = 10, LEVEL_INFO = 20, LEVEL_MSG = 25, LEVEL_WARNING = 30, LEVEL_ERROR = 40, LEVEL_CRITICAL = 50 };

py::object app_log();
bool log_enabled(int level);  // the record would pass the logger's threshold

void log_debug(py::str msg, py::object data = py::none());
void log_info(py::str msg, py::object data = py::none());
void log_message(py::str msg, py::object data = py::none(), bool print_error = false);
void log_warning(py::str msg, py::object data = py::none(), bool include_traceback = false);
void log_error(py::str msg, py::object data = py::none(), bool include_traceback = false);
void log_critical(py::str msg, py::object data = py::none(), bool include_traceback = false);

// `app_log.flush(blocking)`: hands buffered records on (blocking: in this thread).
void flush_log(bool blocking = false);

// A value of a record's data made only when the record is shown (formatted):
// `make()` runs once, at the first use. Its text form and equality are those of
// the value. `make` must hold what it needs by value, not the live objects that
// may change (or that the record would keep alive) meanwhile.
py::object lazy_value(std::function<py::object()> make);

// A named child: each message becomes "(name) msg".
py::object sub_logger(py::str name);

}  // namespace trellic::diagnostics

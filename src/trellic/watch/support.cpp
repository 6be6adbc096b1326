/*
 * Gives the watch code its Python-side helpers: truth tests, paths, log lines, error
 * classification and scoped locking. Diagnostics objects are looked up on each call, and the only
 * Python object kept is the lock a `HeldLock` owns.
 */
#include "trellic/watch/support.h"

#include "trellic/submodules.h"

namespace trellic::watch {

bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    // A negative result means the truth test itself raised; unchecked, that error would stay
    // pending and read as false.
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object make_path(py::handle value) { return py::module_::import("pathlib").attr("Path")(value); }

namespace {

py::object app_log() { return trellic::import("diagnostics.logger").attr("app_log"); }

}  // namespace

void log_info(const std::string &msg, py::handle data) { app_log().attr("info")(msg, data); }

void log_warning(const std::string &msg, py::handle data) { app_log().attr("warning")(msg, data); }

void log_error(const std::string &msg, py::handle data, py::error_already_set &error) {
    // The logger takes the traceback from the exception being handled.
    PyObject *previous = PyErr_GetHandledException();
    PyErr_SetHandledException(error.value().ptr());
    try {
        app_log().attr("error")(msg, data, py::arg("include_traceback") = true);
    } catch (...) {
        // The handled exception is thread state, so it is put back on failure too; `previous` may
        // be null, hence `Py_XDECREF`.
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
        throw;
    }
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
}

std::string alias_path(py::handle path) {
    py::object anonymizer = trellic::import("diagnostics.anonymizer").attr("anonymizer");
    return py::str(anonymizer.attr("alias_path")(path));
}

bool is_handled_error(py::error_already_set &error) {
    py::object errors = trellic::import("diagnostics.errors");
    py::object handled = py::getattr(errors, "HandledError", py::none());
    // Without a `HandledError` in the module, no error counts as handled.
    return !handled.is_none() && error.matches(handled);
}

py::object internal_errors_guard() { return trellic::import("diagnostics.errors").attr("guard_internal_errors")(); }

// If `acquire` raises, the destructor does not run, so an untaken lock is never released.
HeldLock::HeldLock(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }

HeldLock::~HeldLock() {
    try {
        lock_.attr("release")();
    } catch (py::error_already_set &e) {
        // An exception leaving a destructor would terminate the process.
        e.discard_as_unraisable("releasing the event merger's lock");
    }
}

}  // namespace trellic::watch

#include "trellic/diagnostics/handled_exception.h"

#include <cxxabi.h>

#include <exception>

namespace trellic::diagnostics {

py::object exception_value(const py::error_already_set &e) {
    py::object value = e.value();
    // The fetched traceback is the whole one: the exception's own `__traceback__`
    // holds it only as far as the last Python `except` or `with` that saw it, and
    // misses every frame the exception left since (the program's main module).
    if (e.trace() && !e.trace().is_none() && PyExceptionInstance_Check(value.ptr()))
        PyException_SetTraceback(value.ptr(), e.trace().ptr());
    return value;
}

py::object current_exception_value() {
    try {
        throw;
    } catch (abi::__forced_unwind &) {
        throw;  // a thread being ended: never stop it
    } catch (py::error_already_set &e) {
        return exception_value(e);
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    py::error_already_set err;
    return exception_value(err);
}

bool is_ordinary_exception(py::handle exc) { return PyObject_IsInstance(exc.ptr(), PyExc_Exception) == 1; }

void reraise(py::handle exc) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()));
    PyObject *tb = PyException_GetTraceback(exc.ptr());  // new reference or NULL
    Py_INCREF(type);
    Py_INCREF(exc.ptr());
    PyErr_Restore(type, exc.ptr(), tb);
    throw py::error_already_set();
}

HandlingException::HandlingException(py::handle exc) : saved_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(exc.ptr());
}

HandlingException::~HandlingException() {
    PyErr_SetHandledException(saved_);
    Py_XDECREF(saved_);
}

}  // namespace trellic::diagnostics

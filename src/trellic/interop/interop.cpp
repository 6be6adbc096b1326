#include "trellic/interop/interop.h"

#include "trellic/diagnostics/handled_exception.h"
#include "trellic/pyclass.h"

namespace trellic {

std::string text_of(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    PyObject *text = PyObject_Format(value.ptr(), nullptr);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

std::optional<std::string_view> utf8_view(py::handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(data, static_cast<size_t>(size));
}

py::object super_attr(const ClassRef &cls, py::handle self, const char *name) {
    return super_of(cls.get(), self).attr(name);
}

bool own_method(const ClassRef &cls, py::handle self, PyObject *name) {
    if (!cls.get()) return false;  // the class is not made yet: nothing can be its instance
    PyObject *own = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject *>(cls.get().ptr())->tp_dict, name);
    if (!own) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (PyInstanceMethod_Check(own)) own = PyInstanceMethod_GET_FUNCTION(own);
    // A function put on the class in Python (a plugin's or the user's wrapper of
    // the method) is not the C++ one: it is called.
    if (!PyCFunction_Check(own)) return false;
    // The attribute as the call would find it (bound to `self`, or the instance's own).
    PyObject *found = PyObject_GetAttr(self.ptr(), name);
    if (!found) throw py::error_already_set();
    bool same = PyMethod_Check(found) && PyMethod_GET_SELF(found) == self.ptr() && PyMethod_GET_FUNCTION(found) == own;
    Py_DECREF(found);
    return same;
}

bool found_on_class(py::handle obj, PyObject *name, PyObject *callable) {
    if (!callable || _PyType_Lookup(Py_TYPE(obj.ptr()), name) != callable) return false;
    PyObject **dict_at = _PyObject_GetDictPtr(obj.ptr());
    if (!dict_at || !*dict_at) return true;
    int held = PyDict_Contains(*dict_at, name);
    if (held < 0) throw py::error_already_set();
    return held == 0;
}

void raise_error(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

namespace {

// Calls `exit(type, value, traceback)` for the exception being handled, with the
// exception as `sys.exc_info()` meanwhile; returns whether it is suppressed.
bool offer(py::handle exit, py::handle value) {
    diagnostics::HandlingException handling(value);
    py::object trace = py::reinterpret_steal<py::object>(PyException_GetTraceback(value.ptr()));
    return truthy(exit(py::type::handle_of(value), value, trace ? trace : py::none()));
}

}  // namespace

bool with_context(py::handle cm, const std::function<void()> &body) {
    py::object exit = cm.attr("__exit__");
    cm.attr("__enter__")();
    try {
        body();
    } catch (py::error_already_set &e) {
        if (!offer(exit, diagnostics::exception_value(e))) throw;
        return false;
    } catch (...) {
        // Any other C++ exception, as the Python exception it stands for (a
        // thread being ended is rethrown here untouched).
        py::object value = diagnostics::current_exception_value();
        if (!offer(exit, value)) diagnostics::reraise(value);
        return false;
    }
    exit(py::none(), py::none(), py::none());
    return true;
}

}  // namespace trellic

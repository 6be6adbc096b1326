// The small conversions and checked C-API calls that every folder needs. Each
// raises the pending Python error as `py::error_already_set` instead of letting a
// failed call read as false, empty or missing.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace trellic {

namespace py = pybind11;

// `bool(value)`; an error of `__bool__`/`__len__` propagates.
inline bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// `format(value, "")`, the text an f-string gives (a str is itself).
std::string text_of(py::handle value);

// The UTF-8 bytes of the str `text` (kept by the text once made), or nothing for
// a text that has none (a lone surrogate, such as a file name's undecodable byte).
std::optional<std::string_view> utf8_view(py::handle text);

// The bytes of the bytes object `data`, in place.
inline std::string_view bytes_view(py::handle data) {
    return {PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()))};
}

// `pathlib.Path(value)`.
inline py::object Path(py::handle value) { return py::module_::import("pathlib").attr("Path")(value); }

// `a == b` through rich comparison; an error of `__eq__` propagates.
inline bool equal(py::handle a, py::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// `a < b`; an error of `__lt__` propagates.
inline bool less(py::handle a, py::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// `dict.get(key)` as a borrowed reference, null when the key is missing; an error
// of the key's `__hash__`/`__eq__` propagates (plain `PyDict_GetItem` drops it).
inline PyObject *dict_item(py::handle dict, py::handle key) {
    PyObject *found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found;
}

// `text` as an interned string, kept for the life of the process: for a call
// site that keeps it in a static and reads or writes that name at every call
// (`static PyObject *const name = interned("name");`).
inline PyObject *interned(const char *text) {
    PyObject *name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return name;
}

// Clears the pending error when it is an instance of `type` and returns true;
// leaves any other error (KeyboardInterrupt, SystemExit, MemoryError, ...)
// pending and returns false, for the caller to propagate.
inline bool clear_error_if(PyObject *type) {
    if (!PyErr_ExceptionMatches(type)) return false;
    PyErr_Clear();
    return true;
}

// Clears a pending ordinary error (`Exception` and its subclasses) for a caller
// that treats a failed lookup or comparison as "no answer"; an interrupt, an exit
// or another `BaseException` propagates as `py::error_already_set`.
inline void clear_ordinary_error() {
    if (!clear_error_if(PyExc_Exception)) throw py::error_already_set();
}

// `Py_EnterRecursiveCall(where)` for the scope, left however the scope is left;
// entering raises RecursionError when the interpreter's limit is reached.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// `hasattr(obj, name)` for any object, a proxy included: an ordinary error of
// the attribute read counts as "no such attribute" (as `py::hasattr` has it),
// but an interrupt or an exit propagates instead of being dropped.
// A missing attribute of an ordinary object is answered without making its
// AttributeError (the lookup skips it), which node probes meet at every member.
inline bool has_attr(py::handle obj, py::handle name) {
    PyObject *value = nullptr;
    int found = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &value);
    if (found > 0) {
        Py_DECREF(value);
        return true;
    }
    if (found < 0) clear_ordinary_error();
    return false;
}
inline bool has_attr(py::handle obj, const char *name) {
    PyObject *text = PyUnicode_FromString(name);
    if (!text) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(text);
    return has_attr(obj, held);
}

// Raises a Python exception of type `type` with `message`, as
// `py::error_already_set` (what every catch site of the tool handles).
[[noreturn]] void raise_error(PyObject *type, const std::string &message);

// A function-local static that lives as long as the process: never destroyed, so
// its Python references are not released after the interpreter has finished.
//     static auto &table = immortal<py::dict>();
template <typename T, typename... Args>
T &immortal(Args &&...args) {
    return *new T(std::forward<Args>(args)...);
}

// A value that Python code makes at its first use (classes of a module imported
// then), kept for the process in `slot`, a static pointer. Not the initialiser
// of a function-local static: the making can let other threads run (an
// import), and one arriving at that initialiser would wait on C++'s guard with
// the interpreter lock held. Read and made with the lock held; a thread that
// comes by while another is making it makes its own, and the first kept stays.
//     static const AstClasses *classes = nullptr;
//     return made_once(classes, [] { return AstClasses{...}; });
template <typename T, typename Make>
const T &made_once(const T *&slot, Make &&make) {
    if (!slot) {
        T made = make();
        if (!slot) slot = new T(std::move(made));
    }
    return *slot;
}

}  // namespace trellic

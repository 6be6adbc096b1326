// A field of a record family (the object tree's nodes, their actions, the frame
// records), named once. The C++ views of those records read and write every
// field through one `Field`, so a field's name is written in one place, its
// interned text is made at first use and reused (a read builds no string), and
// a test can check each named field against the class that declares it.
//
//     inline Field py_obj{"py_obj", "objects.base", "BaseObject"};
//     py::object live = py_obj.get(node);
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "trellic/interop/values.h"

namespace trellic {

namespace py = pybind11;

class Field {
public:
    // `owner` is the class (of the `kavesto.trellic` submodule `module`) that
    // declares the field, as a dataclass field, a class attribute or a property.
    constexpr Field(const char *text, const char *module, const char *owner)
        : text_(text), module_(module), owner_(owner) {}
    Field(const Field &) = delete;
    Field &operator=(const Field &) = delete;

    const char *text() const { return text_; }
    const char *module() const { return module_; }
    const char *owner() const { return owner_; }

    // The interned name, made once (kept for the process).
    PyObject *name() const {
        if (!name_) {
            name_ = PyUnicode_InternFromString(text_);
            if (!name_) throw py::error_already_set();
        }
        return name_;
    }

    // `obj.<field>`; a failed read propagates.
    py::object get(py::handle obj) const {
        PyObject *value = PyObject_GetAttr(obj.ptr(), name());
        if (!value) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(value);
    }
    // `getattr(obj, "<field>", fallback)`: an ordinary error of the read gives
    // the fallback; an interrupt or an exit propagates.
    py::object get_or(py::handle obj, py::handle fallback) const {
        PyObject *value = nullptr;
        int found = _PyObject_LookupAttr(obj.ptr(), name(), &value);
        if (found > 0) return py::reinterpret_steal<py::object>(value);
        if (found < 0) clear_ordinary_error();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    // `obj.<field> = value`.
    void set(py::handle obj, py::handle value) const {
        if (PyObject_SetAttr(obj.ptr(), name(), value.ptr()) < 0) throw py::error_already_set();
    }
    // `hasattr(obj, "<field>")`, as `has_attr` has it.
    bool in(py::handle obj) const { return has_attr(obj, py::handle(name())); }

private:
    const char *text_;
    const char *module_;
    const char *owner_;
    mutable PyObject *name_ = nullptr;
};

// The fields a view names, for the check against their owners.
using FieldList = std::vector<const Field *>;

// The base of a typed view: the record itself as a `py::object` (a reference of
// its own, so a view of a temporary stays valid), made implicitly from any
// handle so that a C++ function can take a view as its parameter. A view adds
// an accessor per field and `static const FieldList &fields()`.
class RecordView : public py::object {
public:
    RecordView(py::handle record) : py::object(py::reinterpret_borrow<py::object>(record)) {}
    RecordView(py::object record) : py::object(std::move(record)) {}
};

}  // namespace trellic

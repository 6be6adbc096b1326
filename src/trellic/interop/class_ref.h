// A class that its own C++ method bodies name before it is built (for `super`
// calls): copies share one slot, filled when the class is built.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

namespace trellic {

namespace py = pybind11;

class ClassRef {
public:
    ClassRef() : slot_(std::make_shared<py::object>()) {}
    py::handle get() const { return *slot_; }
    void set(py::object cls) const { *slot_ = std::move(cls); }
    // The slot itself: `*ref = PyClass(...).build();` fills it.
    py::object &operator*() const { return *slot_; }

private:
    std::shared_ptr<py::object> slot_;
};

// `super(cls, self).<name>`.
py::object super_attr(const ClassRef &cls, py::handle self, const char *name);

// Whether `self.<name>` is the method the class `cls` itself defines under
// `name`, not one that a subclass, the instance or a later assignment to the
// class puts in its place: the C++ function behind it may then be called
// directly, without the Python call and its argument conversion.
bool own_method(const ClassRef &cls, py::handle self, PyObject *name);

// Whether `obj.<name>` is `callable` found on its class: its class (or a base)
// holds that very object under the name, and the object itself holds nothing
// under it. False for a null `callable`.
bool found_on_class(py::handle obj, PyObject *name, PyObject *callable);

}  // namespace trellic

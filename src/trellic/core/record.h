// Building blocks for the reload core's record classes (plain Python dataclasses
// whose methods are C++ functions).
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::core {

namespace py = pybind11;

// `dataclasses.field(init=False)`: a field outside the constructor with no default,
// so the attribute does not exist until something assigns it.
py::object unset_field();
// `dataclasses.field(init=False, default=value)`.
py::object late_field(py::handle value);
// `dataclasses.field(init=False, default_factory=factory)`.
py::object late_factory(py::handle factory);
// `dataclasses.field(default_factory=factory)`.
py::object factory_field(py::handle factory);

// The annotation of fields whose type is not declared.
py::object any_type();

// The options of a record without generated text form.
py::dict record_options();

}  // namespace trellic::core

#include "trellic/core/record.h"
#include "trellic/submodules.h"

namespace trellic::core {

namespace {

py::object field(py::kwargs kwargs) { return imported_module("dataclasses").attr("field")(**kwargs); }

}  // namespace

py::object unset_field() {
    py::kwargs kw;
    kw["init"] = false;
    return field(kw);
}

py::object late_field(py::handle value) {
    py::kwargs kw;
    kw["init"] = false;
    kw["default"] = value;
    return field(kw);
}

py::object late_factory(py::handle factory) {
    py::kwargs kw;
    kw["init"] = false;
    kw["default_factory"] = factory;
    return field(kw);
}

py::object factory_field(py::handle factory) {
    py::kwargs kw;
    kw["default_factory"] = factory;
    return field(kw);
}

py::object any_type() { return imported_module("typing").attr("Any"); }

py::dict record_options() {
    py::dict options;
    options["repr"] = false;
    return options;
}

}  // namespace trellic::core

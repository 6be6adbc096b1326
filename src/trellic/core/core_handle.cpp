// The core handle. It keeps no reference of its own: each lookup reads the
// builtins attribute under which the Core publishes itself at the end of its
// start-up, so it works from any module and thread without import cycles.
#include "trellic/core/core_handle.h"

#include "trellic/interop/interop.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::core {

namespace {

struct CoreHandle {};

py::object published_core() {
    py::object name = trellic::import("app_constants").attr("CORE_BUILTIN_NAME");
    return py::module_::import("builtins").attr("getattr")(py::module_::import("builtins"), name, py::none());
}

}  // namespace

bool core_ready() { return py::bool_(published_core()); }

py::object running_core() {
    py::object core = published_core();
    if (!py::bool_(core)) {
        raise_error(PyExc_RuntimeError, "Core not ready");
    }
    return core;
}

TRELLIC_SUBMODULE("core.core_handle", m) {
    py::object cls = bind_class<CoreHandle>(m, "CoreHandle", [](auto &c) {
        c.def(py::init<>())
            .def_property_readonly("core", [](CoreHandle &) { return running_core(); })
            .def("is_ready", [](CoreHandle &) { return core_ready(); });
    });
    m.attr("core_handle") = cls();
}

}  // namespace trellic::core

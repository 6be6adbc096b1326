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

// `getattr(builtins, CORE_BUILTIN_NAME, None)`, straight from `sys.modules`:
// every import and every file event asks, and an import of `builtins` from here
// would pass the program's import function each time.
py::object published_core() {
    // Set under the GIL (no C++ guard around an import that may wait).
    static PyObject *name = nullptr;
    if (!name) {
        py::object found = trellic::import("app_constants").attr("CORE_BUILTIN_NAME");
        if (!name) name = found.release().ptr();  // kept for the life of the process
    }
    static LoadedModule &builtins_module = immortal<LoadedModule>("builtins");
    py::object builtins = builtins_module.get();
    PyObject *core = nullptr;
    if (_PyObject_LookupAttr(builtins.ptr(), name, &core) < 0) throw py::error_already_set();
    return core ? py::reinterpret_steal<py::object>(core) : py::object(py::none());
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

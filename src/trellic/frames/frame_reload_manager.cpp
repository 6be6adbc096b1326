// Frame reloading, in its least form: the core creates a guard injector and a
// frame-reload manager under the debugger, and a reload asks the manager for the
// updates of running frames. Until frames are guarded there are none.
#include "trellic/core/record.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::frames {

namespace py = pybind11;

TRELLIC_SUBMODULE("frames.frame_reload_manager", m) {
    py::object any = core::any_type();
    py::dict options = core::record_options();

    PyClass(m, "GuardInjector").field("core", any).field("debugger_bridge", any).dataclass(options);

    PyClass(m, "FrameReloadManager")
        .field("core", any)
        .field("debugger_bridge", any)
        .field("guard_injector", any)
        .def("collect_frame_updates", [](py::object, py::object) { return py::list(); }, py::arg("mod"))
        .def("plan_frame_updates", [](py::object, py::object) { return py::list(); }, py::arg("actions"))
        .dataclass(options);

    py::list all;
    for (const char *name : {"FrameReloadManager", "GuardInjector"}) all.append(name);
    m.attr("__all__") = all;
}

}  // namespace trellic::frames

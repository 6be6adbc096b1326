// The frame-reload module. Its parts, in order: the stamp record and the code
// stamper (metadata.cpp), the running-frame record (frame_record.cpp), the guard
// injector (guard_injector.cpp), the handlers' result and the builtins the guards
// call, and last the frame-reload manager.
//
// The manager is still in its least form: the core creates it under the
// debugger, and a reload asks it for the updates of running frames, of which it
// plans none yet.
#include "trellic/core/record.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::frames {

namespace py = pybind11;

TRELLIC_SUBMODULE("frames.frame_reload_manager", m) {
    m.attr("__doc__") = "Frame reloading: guard injection, code stamps, running-frame records.";
}

TRELLIC_SUBMODULE_PART("frames.frame_reload_manager", 90, m) {
    py::object any = core::any_type();
    py::dict options = core::record_options();

    PyClass(m, "FrameReloadManager")
        .field("core", any)
        .field("debugger_bridge", any)
        .field("guard_injector", any)
        .def("collect_frame_updates", [](py::object, py::object) { return py::list(); }, py::arg("mod"))
        .def("plan_frame_updates", [](py::object, py::object) { return py::list(); }, py::arg("actions"))
        .dataclass(options);

    py::list all;
    for (const char *name : {"FrameReloadManager", "GuardInjector", "CodeStamper"}) all.append(name);
    m.attr("__all__") = all;
}

}  // namespace trellic::frames

// The debugger bridge, in its least form: it exists when pydevd imports, and
// records the files that hold the debugger's breakpoints. Its `callbacks` record
// (one for every link) holds the callables to run when a traced frame exits.
#include "trellic/core/record.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::debugger {

namespace py = pybind11;

TRELLIC_SUBMODULE("debugger.debugger_bridge", m) {
    py::object any = core::any_type();
    py::object set = py::module_::import("builtins").attr("set");
    py::object list = py::module_::import("builtins").attr("list");

    // `on_frame_exit`: called with the frame on every "return" and "exception"
    // event of a frame the debugger traces.
    py::object Callbacks = PyClass(m, "Callbacks").field("on_frame_exit", any, core::factory_field(list)).dataclass();

    PyClass(m, "DebuggerBridge")
        .attr("callbacks", Callbacks())
        .field("breakpoint_paths", any, core::late_factory(set))
        .def("__post_init__", [](py::object) { py::module_::import("pydevd"); })
        .def("snapshot_breakpoints",
             [](py::object self) {
                 py::object debugger = py::module_::import("pydevd").attr("get_global_debugger")();
                 py::set paths;
                 if (!debugger.is_none())
                     for (auto path : py::getattr(debugger, "breakpoints", py::dict())) paths.add(path);
                 self.attr("breakpoint_paths") = paths;
             })
        .dataclass(core::record_options());
}

}  // namespace trellic::debugger

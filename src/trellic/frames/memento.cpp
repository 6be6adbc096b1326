// `Memento`: what a guarded frame records of the outside world when it starts,
// to put it back when the frame is restarted (`restore`) and to let go of it
// when the frame is left (`cleanup`). The base only logs the three moments;
// plugins derive the mementos that do something (database savepoints).
#include "trellic/core/record.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::frames {

namespace py = pybind11;

TRELLIC_SUBMODULE("frames.memento", m) {
    PyClass(m, "Memento")
        .doc("A guarded frame's record of outside state: made at entry, restored on restart, cleaned up on exit.")
        .def("__post_init__", [](py::object) { diagnostics::log_info("Creating memento"); })
        .def("restore", [](py::object) { diagnostics::log_info("Restoring memento"); })
        .def("cleanup", [](py::object) { diagnostics::log_info("Cleaning up memento"); })
        .dataclass(core::record_options());
    py::list all;
    all.append("Memento");
    m.attr("__all__") = all;
}

}  // namespace trellic::frames

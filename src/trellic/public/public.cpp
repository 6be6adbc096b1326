// The records through which user hooks see a reload. Only the action record is
// here so far; the object records join it.
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic {

namespace py = pybind11;

TRELLIC_SUBMODULE("public", m) {
    PyClass(m, "Action")
        .field("obj", py::module_::import("typing").attr("Any"))
        .dataclass(py::dict(py::arg("repr") = false));
    py::list all;
    all.append("Action");
    m.attr("__all__") = all;
}

}  // namespace trellic

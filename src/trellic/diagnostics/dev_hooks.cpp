// Development and test hooks, and the test stages a build can be set up for.
#include "trellic/submodules.h"

namespace trellic::diagnostics {

namespace py = pybind11;

TRELLIC_SUBMODULE("diagnostics.dev_hooks", m) {
    py::object Enum = py::module_::import("enum").attr("Enum");
    py::list members;
    members.append(py::make_tuple("UNIT", "unit"));
    members.append(py::make_tuple("INTEGRATION", "integr"));
    members.append(py::make_tuple("E2E", "e2e"));
    members.append(py::make_tuple("CLUSTER", "cluster"));
    m.attr("TestType") = Enum("TestType", members, py::arg("module") = m.attr("__name__"),
                              py::arg("qualname") = "TestType",
                              py::arg("type") = py::module_::import("builtins").attr("str"));
}

}  // namespace trellic::diagnostics

// The public records of a module and of its update, as the reload hands them to
// the user's hooks. The other object and action records join them with the
// object tree.
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic {

namespace py = pybind11;

TRELLIC_SUBMODULE_PART("public", 10, m) {
    py::object any = py::module_::import("typing").attr("Any");
    py::object str = py::module_::import("builtins").attr("str");
    py::object dataclasses = py::module_::import("dataclasses");
    py::dict options(py::arg("repr") = false);

    py::object Object = PyClass(m, "Object")
                            .field("py_obj", any)
                            .field("module", any)
                            .field("name", str)
                            .field("fullname", str)
                            .field("namespace", str)
                            .dataclass(options);
    PyClass(m, "Module")
        .base(Object)
        .field("module", any, dataclasses.attr("field")(py::arg("init") = false, py::arg("default") = py::none()))
        .field("path", py::module_::import("pathlib").attr("Path"))
        .dataclass(options);
    PyClass(m, "Update").base(m.attr("Action")).dataclass(options);

    py::list all = m.attr("__all__");
    for (const char *name : {"Object", "Module", "Update"}) all.append(name);
}

}  // namespace trellic

// The kind registry, in its least form: the core owns one, and the object tree
// fills it with the node kinds when that tree comes.
#include "trellic/core/record.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::objects {

namespace py = pybind11;

TRELLIC_SUBMODULE("objects.manager", m) {
    py::object any = core::any_type();
    py::object list = py::module_::import("builtins").attr("list");
    py::object dict = py::module_::import("builtins").attr("dict");
    PyClass(m, "KindRegistry")
        .field("core", any)
        .field("kinds", any, core::late_factory(list))
        .field("kinds_by_container", any, core::late_factory(dict))
        .dataclass(core::record_options());
}

}  // namespace trellic::objects

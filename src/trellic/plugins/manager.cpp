// The plugin manager, in its least form: it broadcasts the core's events to the
// active plugins, of which there are none until the framework plugins come.
#include "trellic/core/record.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::plugins {

namespace py = pybind11;

namespace {

void broadcast(py::object self, const char *event, py::args args) {
    for (auto plugin : py::list(self.attr("plugins"))) plugin.attr(event)(*args);
}

}  // namespace

TRELLIC_SUBMODULE("plugins.manager", m) {
    py::object any = core::any_type();
    py::object list = py::module_::import("builtins").attr("list");
    PyClass(m, "PluginManager")
        .field("core", any)
        .field("plugins", any, core::late_factory(list))
        .def("start", [](py::object self) { broadcast(self, "start", py::args()); })
        .def("on_before_reload",
             [](py::object self, py::object path) { broadcast(self, "on_before_reload", py::make_tuple(path)); })
        .def("on_after_reload",
             [](py::object self, py::object path, py::object actions) {
                 broadcast(self, "on_after_reload", py::make_tuple(path, actions));
             })
        .def("on_other_file_modified",
             [](py::object self, py::object path) { broadcast(self, "on_other_file_modified", py::make_tuple(path)); })
        .def("on_import", [](py::object, py::object) {})
        .def("collect_extra_kinds", [](py::object) { return py::list(); })
        .dataclass(core::record_options());
}

}  // namespace trellic::plugins

// The kind registry: every node kind that may appear in an object tree and, for
// each kind, the kinds allowed as its children, in registry order. The running
// core owns one, made at its first use (the first reload, as a rule); the tree
// builder reads it.
#include <vector>

#include "trellic/core/record.h"
#include "trellic/objects/base.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::objects {

namespace {

// A kind is a class derived from Object (or Object itself) that does not name
// ABC among its own bases.
bool is_kind(py::handle value, py::handle Object, py::handle ABC) {
    if (!PyType_Check(value.ptr())) return false;
    if (!PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(value.ptr()), reinterpret_cast<PyTypeObject *>(Object.ptr())))
        return false;
    for (py::handle base : value.attr("__bases__"))
        if (base.is(ABC)) return false;
    return true;
}

void collect_kinds(py::object self, py::object module) {
    py::object Object = base_class("Object");
    py::object ABC = py::module_::import("abc").attr("ABC");
    py::dict ns = module.attr("__dict__");
    bool has_namespace = ns.contains("namespace");
    py::object kinds = self.attr("kinds");
    for (py::handle value : py::list(ns.attr("values")())) {
        if (!is_kind(value, Object, ABC)) continue;
        if (has_namespace) py::setattr(value, "namespace", ns["namespace"]);
        kinds.attr("append")(value);
    }
}

py::object kind_map_factory() {
    return py::module_::import("collections").attr("defaultdict")(py::module_::import("builtins").attr("list"));
}

void build_kind_map(py::object self) {
    py::object map = kind_map_factory();
    self.attr("kinds_by_container") = map;
    py::list kinds = py::list(self.attr("kinds"));
    // Each kind's parent kinds, asked once per rebuild.
    std::vector<py::list> parents;
    for (py::handle kind : kinds) parents.push_back(py::list(kind.attr("parent_kinds")()));
    for (py::handle container : kinds) {
        for (size_t k = 0; k < parents.size(); ++k) {
            if (py::len(parents[k]) == 0) continue;
            bool allowed = false;
            for (py::handle parent : parents[k]) {
                int sub = PyObject_IsSubclass(container.ptr(), parent.ptr());
                if (sub < 0) throw py::error_already_set();
                if (sub) {
                    allowed = true;
                    break;
                }
            }
            if (allowed) map[container].attr("append")(kinds[k]);
        }
    }
}

void refresh_kinds(py::object self) {
    self.attr("kinds").attr("clear")();
    self.attr("kinds_by_container").attr("clear")();
    self.attr("collect_kinds")(kinds_package());
    py::object extra = self.attr("core").attr("plugin_manager").attr("collect_extra_kinds")();
    self.attr("kinds").attr("extend")(extra);
    self.attr("build_kind_map")();
}

}  // namespace

TRELLIC_SUBMODULE("objects.manager", m) {
    // The registry's module comes with the kinds it reads: the package takes
    // their names over now, not at the first registry made.
    kinds_package();
    py::object any = core::any_type();
    py::object list = py::module_::import("builtins").attr("list");
    PyClass(m, "KindRegistry")
        .field("core", any)
        .field("kinds", any, core::late_factory(list))
        .field("kinds_by_container", any, core::late_factory(py::cpp_function(&kind_map_factory, py::name("kinds_by_container"))))
        .def("__post_init__", [](py::object self) { self.attr("refresh_kinds")(); })
        .def("refresh_kinds", &refresh_kinds)
        .def("collect_kinds", &collect_kinds, py::arg("module"))
        .def("build_kind_map", &build_kind_map)
        .dataclass(record_options());
}

}  // namespace trellic::objects

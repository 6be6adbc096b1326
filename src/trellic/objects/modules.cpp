// Module nodes, the module registry and the module update action, in their
// least form: every user module loaded from a watched file gets a node, its file
// is parsed into the source model, and a reload journals one module update per
// module of the file. Comparing the live module with the new version of its file
// comes with the object tree; until then an update finds no member to change.
#include "trellic/core/py_support.h"
#include "trellic/core/record.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::objects {

namespace {

namespace py = pybind11;
using core::mod;

py::object running_core() { return mod("core.core_handle").attr("core_handle").attr("core"); }

// A public record class, looked up at call time.
py::object public_class(const char *name) { return mod("public").attr(name); }

}  // namespace

TRELLIC_SUBMODULE("objects.modules", m) {
    py::object any = core::any_type();
    py::object None = py::none();
    py::object property = py::module_::import("builtins").attr("property");
    py::object classmethod = py::module_::import("builtins").attr("classmethod");
    py::dict options = core::record_options();
    options["eq"] = false;

    PyClass(m, "Module")
        .field("py_obj", any)
        .field("sym", any)
        .field("path", any)
        .field("namespace", any, py::str(""))
        .field("name", any, core::unset_field())
        .field("source_symbol", any, core::late_field(None))
        .field("source_module", any, core::late_field(None))
        .field("module", any, core::unset_field())
        .field("parent", any, core::late_field(None))
        .field("module_name", any, core::unset_field())
        .field("manager", any, core::unset_field())
        .field("processed", any, core::late_field(py::bool_(false)))
        .field("source_registry", any, core::unset_field())
        .field("code", any, core::late_field(None))
        .attr("TYPE_NAME", py::str("Module"))
        .def("__post_init__",
             [](py::object self) {
                 self.attr("name") = self.attr("sym");
                 self.attr("module_name") = py::str(self.attr("py_obj").attr("__name__"));
                 self.attr("module") = self;
                 py::object core = running_core();
                 self.attr("manager") = core.attr("module_registry");
                 self.attr("source_registry") = core.attr("source_registry");
             })
        .attr("fullname", property(py::cpp_function([](py::object self) { return self.attr("module_name"); })))
        .def("set_source_symbol",
             [](py::object self, py::object symbol) {
                 self.attr("source_symbol") = symbol;
                 self.attr("processed") = false;
             })
        .def("create_source_module",
             [](py::object self) {
                 return self.attr("source_registry")
                     .attr("add_module")(py::arg("path") = self.attr("path"), py::arg("fullname") = self.attr("fullname"));
             })
        // Registers the file with the source model, so that its saves count as
        // saves of a source file.
        .def("parse_source",
             [](py::object self) {
                 py::object source = self.attr("create_source_module")();
                 self.attr("source_module") = source;
                 source.attr("parse_source")();
                 self.attr("set_source_symbol")(source.attr("key"));
             })
        .def("collect_descendants", [](py::object) { return py::dict(); })
        .def("is_updated_in",
             [](py::object self, py::object actions) {
                 py::object UpdateModule = mod("objects.modules").attr("UpdateModule");
                 for (auto action : actions)
                     if (py::isinstance(action, UpdateModule) &&
                         action.attr("target_module").attr("path").equal(self.attr("path")))
                         return true;
                 return false;
             })
        .def("run",
             [](py::object self) {
                 py::object builtins = py::module_::import("builtins");
                 py::object path_text = py::str(self.attr("path"));
                 py::object source = py::module_::import("pathlib").attr("Path")(path_text).attr("read_bytes")();
                 py::object code = builtins.attr("compile")(source, path_text, "exec", py::arg("dont_inherit") = true);
                 self.attr("code") = code;
                 py::module_::import("importlib._bootstrap")
                     .attr("_call_with_frames_removed")(builtins.attr("exec"), code,
                                                        self.attr("py_obj").attr("__dict__"));
             })
        .def("describe", [](py::object self) { return py::str("Module: " + core::text_of(self.attr("fullname"))); })
        .def("describe_highlighted",
             [](py::object self) {
                 py::object alias = mod("diagnostics.anonymizer").attr("anonymizer").attr("alias_dotted_name");
                 return py::str("Module: " + core::text_of(alias(self.attr("fullname"))));
             })
        .def("to_public",
             [](py::object self) {
                 return public_class("Module")(py::arg("py_obj") = self.attr("py_obj"), py::arg("name") = self.attr("name"),
                                               py::arg("fullname") = self.attr("fullname"),
                                               py::arg("namespace") = self.attr("namespace"),
                                               py::arg("path") = self.attr("path"));
             })
        .def("__eq__",
             [](py::object self, py::object other) -> py::object {
                 if (!py::isinstance(other, py::type::of(self)))
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 return py::bool_(self.attr("fullname").equal(other.attr("fullname")));
             })
        .def("__hash__", [](py::object self) { return py::hash(self.attr("fullname")); })
        .dataclass(options);

    py::object lock_free_registry_factory = py::cpp_function(
        [] { return py::module_::import("collections").attr("defaultdict")(py::module_::import("builtins").attr("dict")); },
        py::name("modules_by_path"));
    PyClass(m, "ModuleRegistry")
        .field("core", any)
        .field("modules_by_path", any, core::late_factory(lock_free_registry_factory))
        .def("build",
             [](py::object self, py::object py_obj, py::object path) {
                 py::list parts = py::str(py_obj.attr("__name__")).attr("split")(".");
                 py::object node = mod("objects.modules").attr("Module")(
                     py::arg("py_obj") = py_obj, py::arg("path") = path, py::arg("sym") = parts[parts.size() - 1]);
                 self.attr("register")(node);
                 return node;
             },
             py::arg("py_obj"), py::arg("path"))
        .def("register",
             [](py::object self, py::object node) {
                 self.attr("modules_by_path")[node.attr("path")][node.attr("fullname")] = node;
             })
        .def("__getitem__", [](py::object self, py::object path) { return self.attr("modules_by_path")[path]; })
        .def("clear", [](py::object self) { self.attr("modules_by_path").attr("clear")(); })
        .def("is_user_module",
             [](py::object, py::object module) {
                 if (!py::hasattr(module, "__file__")) return false;
                 py::object Path = py::module_::import("pathlib").attr("Path");
                 py::object cwd = Path(py::module_::import("os").attr("getcwd")()).attr("absolute")();
                 py::object file = Path(module.attr("__file__"));
                 for (auto parent : file.attr("parents"))
                     if (parent.equal(cwd)) return true;
                 return false;
             })
        .dataclass(core::record_options());

    py::dict action_options = core::record_options();
    action_options["eq"] = false;
    PyClass(m, "UpdateModule")
        .field("obj", any)
        .field("modules", any)
        .field("registry_key", any)
        .field("old_source_symbol", any, core::unset_field())
        .attr("PRIORITY", py::int_(50))
        .attr("name", py::str("UpdateModule"))
        .attr("build", classmethod(py::cpp_function([](py::object cls, py::object file_path) {
                  py::object modules = running_core().attr("module_registry")[file_path];
                  py::list actions;
                  for (auto item : modules.attr("items")()) {
                      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                      actions.append(cls(py::arg("modules") = modules, py::arg("registry_key") = pair[0],
                                         py::arg("obj") = pair[1]));
                  }
                  return actions;
              }, py::arg("cls"), py::arg("path"))))
        .attr("target_module", property(py::cpp_function(
                                   [](py::object self) { return self.attr("modules")[self.attr("registry_key")]; })))
        .def("journal", [](py::object self, py::object done) { done.attr("append")(self); })
        .def("execute",
             [](py::object self, py::object done) {
                 self.attr("journal")(done);
                 self.attr("old_source_symbol") = self.attr("target_module").attr("source_symbol");
             })
        .def("before_revert", [](py::object) {})
        .def("after_execute", [](py::object) {})
        .def("revert",
             [](py::object self) {
                 if (py::hasattr(self, "old_source_symbol"))
                     self.attr("target_module").attr("set_source_symbol")(self.attr("old_source_symbol"));
             })
        .def("describe",
             [](py::object self) {
                 return py::str("Update Module: " + core::text_of(self.attr("target_module").attr("fullname")));
             })
        .def("describe_highlighted",
             [](py::object self) {
                 py::object alias = mod("diagnostics.anonymizer").attr("anonymizer").attr("alias_dotted_name");
                 return py::str("Update Module: " + core::text_of(alias(self.attr("target_module").attr("fullname"))));
             })
        .def("__str__", [](py::object self) { return self.attr("describe")(); })
        .def("__eq__",
             [](py::object self, py::object other) {
                 return py::hasattr(other, "describe") && py::hasattr(other, "execute") &&
                        self.attr("describe")().equal(other.attr("describe")());
             })
        .attr("__hash__", py::none())
        .def("to_public",
             [](py::object self) { return public_class("Update")(py::arg("obj") = self.attr("obj").attr("to_public")()); })
        .dataclass(action_options);

    py::list all;
    for (const char *name : {"Module", "ModuleRegistry", "UpdateModule"}) all.append(name);
    m.attr("__all__") = all;
}

}  // namespace trellic::objects

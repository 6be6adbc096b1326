// The import hook, in its least form: the user's `.py` modules load through
// `ManagedSourceLoader`, which hands every module of a watched file to the module
// registry (so that its saves reach the reload) and runs the others as the
// interpreter's own source loader does. Guard injection comes later.
#include "trellic/core/py_support.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::frames {

namespace {

namespace py = pybind11;
using core::mod;

bool truthy(py::handle value) { return PyObject_IsTrue(value.ptr()) == 1; }

py::object source_file_loader() { return py::module_::import("importlib.machinery").attr("SourceFileLoader"); }

}  // namespace

TRELLIC_SUBMODULE("frames.import_hooks", m) {
    py::object str = py::module_::import("builtins").attr("str");
    py::object property = py::module_::import("builtins").attr("property");

    // The `__name__` of a main module that runs under its dotted name: it equals
    // "__main__", so the program's main block runs, and otherwise behaves as the
    // plain text.
    PyClass(m, "ModuleNameKey")
        .base(str)
        .def("__eq__",
             [](py::object, py::object other) -> py::object {
                 PyObject *result = PyObject_RichCompare(other.ptr(), py::str("__main__").ptr(), Py_EQ);
                 if (!result) throw py::error_already_set();
                 return py::reinterpret_steal<py::object>(result);
             })
        .def("__hash__", [](py::object self) { return py::hash(py::str(self)); })
        .def("__str__", [](py::object self) { return py::reinterpret_steal<py::str>(PyUnicode_FromObject(self.ptr())); })
        .attr("__class__", property(py::cpp_function([](py::object) {
                  return py::module_::import("builtins").attr("str");
              })))
        .build();

    PyClass(m, "ManagedSourceLoader")
        .base(source_file_loader())
        .def("__init__",
             [](py::object self, py::args args, py::kwargs kwargs) {
                 bool is_main = false;
                 if (kwargs.contains("is_main")) {
                     is_main = truthy(kwargs["is_main"]);
                     PyDict_DelItemString(kwargs.ptr(), "is_main");
                 }
                 source_file_loader().attr("__init__")(self, *args, **kwargs);
                 self.attr("treat_as_main") = is_main;
             })
        .def("is_watched",
             [](py::object, py::object path) {
                 if (std::string(py::str(path.attr("suffix"))) == ".pyc") return false;
                 py::object handle = mod("core.core_handle").attr("core_handle");
                 if (!truthy(handle.attr("is_ready")())) return false;
                 py::object core = handle.attr("core");
                 return truthy(core.attr("watcher").attr("is_watched")(path));
             })
        .def("exec_module",
             [](py::object self, py::object module) {
                 py::object location =
                     py::module_::import("pathlib").attr("Path")(module.attr("__file__")).attr("absolute")();
                 py::object Key = mod("frames.import_hooks").attr("ModuleNameKey");
                 bool as_main = truthy(self.attr("treat_as_main"));
                 if (!truthy(self.attr("is_watched")(location))) {
                     if (as_main) module.attr("__name__") = Key(module.attr("__name__"));
                     source_file_loader().attr("exec_module")(self, module);
                     return;
                 }
                 py::object node;
                 py::object guard = mod("diagnostics.errors").attr("guard_internal_errors")(py::arg("critical") = true);
                 core::with_context(guard, [&] {
                     node = mod("core.core_handle")
                                .attr("core_handle")
                                .attr("core")
                                .attr("module_registry")
                                .attr("build")(py::arg("py_obj") = module, py::arg("path") = location);
                     node.attr("parse_source")();
                     if (as_main || py::str("__main__").equal(module.attr("__name__")))
                         module.attr("__name__") = Key(module.attr("__name__"));
                 });
                 node.attr("run")();
                 // The whole source-symbol tree, once the module body has run.
                 py::object build_guard =
                     mod("diagnostics.errors").attr("guard_internal_errors")(py::arg("critical") = true);
                 core::with_context(build_guard, [&] { node.attr("source_module").attr("build_children")(); });
             })
        .build();

    m.attr("hooks_installed") = false;
    m.def("install_import_hooks", [] {
        py::object self = mod("frames.import_hooks");
        if (truthy(self.attr("hooks_installed"))) return;
        py::module_ sys = py::module_::import("sys");
        py::list hooks = sys.attr("path_hooks");
        for (size_t i = 0; i < hooks.size(); ++i) {
            py::object hook = hooks[i];
            if (std::string(py::str(hook.attr("__name__"))).find("FileFinder") == std::string::npos) continue;
            // Finders of the program's own directories load `.py` files through the
            // managed loader; the interpreter's and installed packages' stay as they are.
            py::cpp_function body(
                [](py::object wrapped_hook, py::object entry) {
                    py::object finder = wrapped_hook(entry);
                    std::string text = py::str(entry);
                    if (text.find("site-packages") != std::string::npos || text.find("python3") != std::string::npos)
                        return finder;
                    py::list loaders = finder.attr("_loaders");
                    loaders.insert(0, py::make_tuple(".py", mod("frames.import_hooks").attr("ManagedSourceLoader")));
                    return finder;
                },
                py::name("managed_path_hook"));
            py::object managed = py::module_::import("functools").attr("partial")(body, hook);
            managed.attr("__name__") = "managed_path_hook";
            managed.attr("wrapped_hook") = hook;
            hooks[i] = managed;
            sys.attr("path_importer_cache").attr("clear")();
            py::module_::import("importlib").attr("invalidate_caches")();
            self.attr("hooks_installed") = true;
            return;
        }
        PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    });
}

}  // namespace trellic::frames

// `ModuleRegistry`: the module node of every user module the tool loaded, by the
// absolute path of its file and then by its dotted name (a file run as the main
// program and imported under its own name is filed twice). It owns the process's
// bytecode cache.
#include "trellic/core/record.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/objects/modules.h"
#include "trellic/objects/modules/index.h"
#include "trellic/submodules.h"
#include "trellic/utils/utils.h"

namespace trellic::objects {

namespace {

py::object modules_by_path_factory() {
    return py::module_::import("collections").attr("defaultdict")(py::module_::import("builtins").attr("dict"));
}

// The `ModuleRegistry` class, whose own methods the import of a module calls
// without the Python call when nothing replaces them.
ClassRef &registry_class() {
    static ClassRef *cls = new ClassRef();  // lives as long as the process
    return *cls;
}

void register_node(py::object self, py::object node) {
    static PyObject *const modules_by_path = interned("modules_by_path"), *const path = interned("path");
    get_attr(self, modules_by_path)[get_attr(node, path)][NodeView(node).fullname()] = node;
}

py::object build(py::object self, py::object py_obj, py::object path) {
    static PyObject *const keywords = keyword_names({"py_obj", "path", "sym"});
    // The last part of the dotted name (`name.split(".")[-1]`).
    py::str name = plain_text(py_obj.attr("__name__"));
    Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
    Py_ssize_t dot = PyUnicode_FindChar(name.ptr(), '.', 0, length, -1);
    if (dot == -2) throw py::error_already_set();
    PyObject *last = PyUnicode_Substring(name.ptr(), dot + 1, length);  // the whole name without a dot
    if (!last) throw py::error_already_set();
    py::object sym = py::reinterpret_steal<py::object>(last);
    py::object node = call(modules_class("Module"), {}, {py_obj, path, sym}, keywords);
    static PyObject *const register_name = interned("register");
    if (own_method(registry_class(), self, register_name))
        register_node(self, node);
    else
        call(get_attr(self, register_name), {node});
    return node;
}

// True for a module whose file lies below the current directory (at any depth).
bool is_user_module(py::object, py::object module) {
    if (!has_attr(module, "__file__")) return false;
    py::object file = module.attr("__file__");
    if (!PyUnicode_Check(file.ptr()) && !py::isinstance(file, py::module_::import("os").attr("PathLike")))
        return false;
    py::object Path = py::module_::import("pathlib").attr("Path");
    py::object cwd = Path(py::module_::import("os").attr("getcwd")()).attr("absolute")();
    return utils::is_parent_of(utils::path_parts(py::str(cwd)), utils::path_parts(py::str(Path(file))));
}

}  // namespace

void define_module_registry(py::module_ &m) {
    py::object any = core::any_type();
    *registry_class() = PyClass(m, "ModuleRegistry")
        .field("core", any)
        .field("modules_by_path", any,
               core::late_factory(py::cpp_function(&modules_by_path_factory, py::name("modules_by_path"))))
        .field("disk_cache", any, core::unset_field())
        .def("__post_init__",
             [](py::object self) {
                 self.attr("disk_cache") = modules_class("BytecodeCache")(
                     py::arg("root") = self.attr("core").attr("root"), py::arg("name") = "bytecode");
             })
        .def("build", &build, py::arg("py_obj"), py::arg("path"))
        .def("register", &register_node, py::arg("node"))
        .def("__getitem__", [](py::object self, py::object path) { return self.attr("modules_by_path")[path]; },
             py::arg("path"))
        .def("clear", [](py::object self) { self.attr("modules_by_path").attr("clear")(); })
        .def("is_user_module", &is_user_module, py::arg("module"))
        .dataclass(record_options());
}

py::object build_module_node(py::object registry, py::object module, py::object path) {
    static PyObject *const build_name = interned("build"), *const keywords = keyword_names({"py_obj", "path"});
    if (own_method(registry_class(), registry, build_name)) return build(registry, module, path);
    return call(get_attr(registry, build_name), {}, {module, path}, keywords);
}

}  // namespace trellic::objects

// The command line, first part: what is run (the run targets), the in-process
// runner, and the hook that makes the debugger tolerant of restarted frames.
//
// A target loads its file through the import hook's own loader as the program's
// main module, so the program is managed (watched, reloadable) from its first
// line. While it runs, the module is `sys.modules["__main__"]`, as under the plain
// interpreter: pickle, `inspect.getsource`, `typing.get_type_hints` and
// `multiprocessing` look the main module up there.
#include "trellic/build_config.h"
#include "trellic/core/command_line/command_line.h"
#include "trellic/core/command_line/index.h"
#include "trellic/core/py_support.h"
#include "trellic/core/record.h"
#include "trellic/interop/interop.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/tool_scope.h"

namespace trellic::core {

namespace {

// Loads `path` under `name` through the managed loader and runs it as the main
// module. Preparing the loader, spec and module is the tool's work (a failure
// there is a critical internal error); running the module is the user's.
void run_as_main(py::object self, const std::string &name, bool module_target) {
    py::object loader, module;
    // The file as the interpreter names a script it runs: joined to the current
    // directory, not normalised.
    py::object path_text = py::module_::import("os.path").attr("join")(py::module_::import("os").attr("getcwd")(),
                                                                        py::str(self.attr("path")));
    with_context(errors().attr("guard_internal_errors")(py::arg("critical") = true), [&] {
        py::object import_hooks = mod("frames.import_hooks");
        py::object Loader = import_hooks.attr("ManagedSourceLoader");
        loader = module_target ? Loader(name, path_text, py::arg("is_main") = true) : Loader(name, path_text);
        py::object util = py::module_::import("importlib.util");
        py::kwargs kw;
        kw["origin"] = path_text;
        bool package = false;
        if (module_target) {
            std::string file = py::str(self.attr("path").attr("name"));
            package = file == "__init__.py" || file == "__main__.py";
            kw["is_package"] = package;
        }
        py::object spec = util.attr("spec_from_loader")(name, loader, **kw);
        if (spec.is_none()) {
            raise_error(PyExc_AssertionError, "no module spec");
        }
        // The spec has a real file behind it: the program gets its `__file__`.
        spec.attr("has_location") = true;
        if (package) {
            py::list locations;
            locations.append(py::str(self.attr("path").attr("parent")));
            spec.attr("submodule_search_locations") = locations;
        }
        module = util.attr("module_from_spec")(spec);
    });
    if (!module_target) {
        // As the interpreter does for a script: the first search-path entry is
        // the script's own directory (symbolic links resolved), so the script
        // imports the modules beside it from any working directory.
        py::object os_path = py::module_::import("os.path");
        py::object dir = os_path.attr("dirname")(os_path.attr("realpath")(path_text));
        py::list search = py::module_::import("sys").attr("path");
        if (py::len(search) > 0)
            search[0] = dir;
        else
            search.append(dir);
    }
    end_start_collection_pause();
    keep_method_codes();
    with_context(errors().attr("guard_user_code")(), [&] {
        UserScope user;
        py::module_::import("sys").attr("modules")["__main__"] = module;
        loader.attr("exec_module")(module);
    });
}

py::list path_then_rest(py::object self) {
    py::list argv;
    argv.append(py::str(self.attr("path")));
    py::list raw = self.attr("raw_argv");
    for (size_t i = 1; i < raw.size(); ++i) argv.append(raw[i]);
    return argv;
}

}  // namespace

void define_command_line(py::module_ &m) {
    py::object any = any_type();
    py::dict options = record_options();

    def_function(m, "hook_pydevd_set_trace", [] {
        py::object pydevd;
        try {
            pydevd = import_pydevd();
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_ImportError)) return;
            throw;
        }
        py::object PyDB = pydevd.attr("PyDB");
        py::object previous = PyDB.attr("set_trace_for_frame_and_parents");
        static PyObject *wrapped = nullptr;  // the class wrapped last (kept for the process)
        if (wrapped == PyDB.ptr()) return;
        // pydevd walks frames that the frame reloading replaces and re-enters; a
        // RuntimeError there must stop neither the program nor the debugger.
        py::cpp_function wrapper(
            [previous](py::object self, py::args args, py::kwargs kwargs) {
                try {
                    previous(self, *args, **kwargs);
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_RuntimeError)) throw;
                }
            },
            py::name("set_trace_for_frame_and_parents"), py::is_method(PyDB));
        PyDB.attr("set_trace_for_frame_and_parents") = wrapper;
        Py_XDECREF(wrapped);
        wrapped = PyDB.inc_ref().ptr();
    });

    py::object RunTarget =
        PyClass(m, "RunTarget")
            .field("raw_argv", any)
            .field("path", any)
            .field("mod", any)
            .field("argv", any, unset_field())
            .def("__post_init__", [](py::object) {})
            .def("to_dict",
                 [](py::object self) {
                     py::object anonymizer = mod("diagnostics.anonymizer").attr("anonymizer");
                     py::dict data;
                     data["module"] = anonymizer.attr("alias_dotted_name")(self.attr("mod"));
                     data["file"] = anonymizer.attr("alias_path")(self.attr("path"));
                     return data;
                 })
            .def("run",
                 [](py::object) -> py::object {
                     raise_error(PyExc_NotImplementedError, "run");
                 })
            .dataclass(options);

    py::object FileTarget = PyClass(m, "FileTarget")
                                .base(RunTarget)
                                .field("mod", any, py::str("__main__"))
                                .build();
    FileTarget.attr("__post_init__") = py::cpp_function(
        [FileTarget](py::object self) {
            super_of(FileTarget, self).attr("__post_init__")();
            self.attr("argv") = self.attr("raw_argv");
        },
        py::name("__post_init__"), py::is_method(FileTarget));
    FileTarget.attr("run") = py::cpp_function([](py::object self) { run_as_main(self, "__main__", false); },
                                              py::name("run"), py::is_method(FileTarget));
    FileTarget = make_dataclass(FileTarget, options);
    m.attr("FileTarget") = FileTarget;

    py::object ModuleTarget = PyClass(m, "ModuleTarget").base(RunTarget).build();
    ModuleTarget.attr("__post_init__") = py::cpp_function(
        [ModuleTarget](py::object self) {
            super_of(ModuleTarget, self).attr("__post_init__")();
            self.attr("argv") = path_then_rest(self);
        },
        py::name("__post_init__"), py::is_method(ModuleTarget));
    ModuleTarget.attr("run") = py::cpp_function(
        [](py::object self) { run_as_main(self, py::str(self.attr("mod")), true); }, py::name("run"),
        py::is_method(ModuleTarget));
    ModuleTarget = make_dataclass(ModuleTarget, options);
    m.attr("ModuleTarget") = ModuleTarget;

    py::object PathScriptTarget = PyClass(m, "PathScriptTarget").base(FileTarget).build();
    PathScriptTarget.attr("__post_init__") = py::cpp_function(
        [PathScriptTarget](py::object self) {
            super_of(PathScriptTarget, self).attr("__post_init__")();
            self.attr("argv") = path_then_rest(self);
        },
        py::name("__post_init__"), py::is_method(PathScriptTarget));
    PathScriptTarget = make_dataclass(PathScriptTarget, options);
    m.attr("PathScriptTarget") = PathScriptTarget;

    PyClass(m, "Runner")
        .field("target", any)
        .field("core", any, unset_field())
        .def("__post_init__",
             [](py::object self) {
                 mod("utils.utils").attr("SignalHandlers").attr("install")();
                 py::module_::import("sys").attr("argv") = self.attr("target").attr("argv");
                 if (truthy(build_settings().attr("test_type")))
                     mod("diagnostics.dev_hooks").attr("dev_hooks").attr("start")();
                 py::object Core = mod("core.core").attr("Core");
                 py::object root = py::module_::import("pathlib").attr("Path")(".").attr("absolute")();
                 self.attr("core") = Core(root, py::arg("target") = self.attr("target"));
             })
        .def("start",
             [](py::object self) {
                 py::object core = self.attr("core");
                 core.attr("initialize")();
                 core.attr("start")();
             })
        .def("execute", [](py::object) {})
        .dataclass(options);
}

}  // namespace trellic::core

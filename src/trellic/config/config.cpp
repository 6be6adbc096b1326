// `BaseConfig`, the base of a project's configuration class: the watched and
// ignored path globs, two switches that override the tool's settings, and the
// hooks the core calls around start, reloads, rollbacks and full reloads.

#include "trellic/interop/interop.h"
#include "trellic/kept_files.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/tool_scope.h"

namespace trellic {

namespace py = pybind11;

namespace {

// The hooks do nothing; they are ordinary functions so that an override keeps
// the same signature, `inspect` and editors show the declared types, and a call
// with a wrong argument list fails as for any method.
const char *const kHooks = R"(def on_start(self, argv: List[str]) -> None:
    pass

def before_full_reload(self, path: List[Path]) -> None:
    pass

def before_reload(self, path: Path) -> None:
    pass
)";

// The hooks whose annotations name the public model's `Action`: only a reload
// calls them, and the public model (a class per kind of object and of change) is
// not made at the start. Each is a stand-in in the class until the first lookup
// of one of them (through the class, an instance or a subclass) defines the
// three, the text below in the same file after the others, and puts them in
// their places.
const char *const kActionHooks = R"(def after_reload(self, path: Path, actions: List[Action]) -> None:
    pass

def before_rollback(self, path: Path, actions: List[Action]) -> None:
    pass

def after_rollback(self, path: Path, actions: List[Action]) -> None:
    pass
)";

const char *const kHookNames[] = {"on_start", "before_full_reload", "before_reload"};
const char *const kActionHookNames[] = {"after_reload", "before_rollback", "after_rollback"};

// Runs `text` in `scope` as the module's own text, its first line at
// `first_line` (the lines it had when all hooks were one text); returns `scope`.
py::dict define_hooks(py::dict scope, const std::string &text, int first_line) {
    py::object code = kept_code(py::str(std::string(first_line - 1, '\n') + text), py::str(module_file("config")), "exec");
    imported_module("builtins").attr("exec")(code, scope);
    return scope;
}

int line_count(const char *text) {
    int lines = 0;
    for (const char *c = text; *c; ++c) lines += *c == '\n';
    return lines;
}

py::dict hook_scope(py::handle module) {
    py::dict scope;
    scope["__name__"] = module.attr("__name__");
    scope["__builtins__"] = imported_module("builtins");
    scope["List"] = imported_module("typing").attr("List");
    scope["Path"] = imported_module("pathlib").attr("Path");
    return scope;
}

py::dict action_hooks();

// The stand-in of such a hook: at its first lookup it gives the hook itself.
// (Made by the module's first import, `module`.)
py::object late_hook_class(py::handle module = py::handle()) {
    static py::object &cls = immortal<py::object>();
    if (cls) return cls;
    cls = PyClass(module, "BaseConfig._LateHook")
              .attr("__slots__", py::make_tuple("name"))
              .def("__get__",
                   [](py::object self, py::object instance, py::object owner) -> py::object {
                       if (owner.is_none()) owner = py::type::of(instance);
                       py::object hook = action_hooks()[self.attr("name")];
                       return hook.attr("__get__")(instance, owner);
                   },
                   py::arg("instance"), py::arg("owner") = py::none())
              .build();
    return cls;
}

// The three hooks of `Action`, defined at the first call (and then kept).
py::dict action_hooks() {
    static py::dict &hooks = immortal<py::dict>();
    if (py::len(hooks)) return hooks;
    ToolScope tool;  // the tool's import of its public model
    py::module_ config = trellic::import("config");
    py::dict scope = hook_scope(config);
    scope["Action"] = trellic::import("public").attr("Action");
    if (py::len(hooks)) return hooks;  // defined by another thread meanwhile
    define_hooks(scope, kActionHooks, line_count(kHooks) + 2);
    py::object base = config.attr("BaseConfig");
    PyObject *ns = reinterpret_cast<PyTypeObject *>(base.ptr())->tp_dict;
    py::dict defined;
    for (const char *name : kActionHookNames) {
        py::object hook = scope[name];
        hook.attr("__qualname__") = std::string("BaseConfig.") + name;
        defined[name] = hook;
    }
    // In place of the stand-ins (a class made again by a new import of the
    // module has stand-ins of its own, which find these).
    for (const char *name : kActionHookNames) {
        PyObject *current = PyDict_GetItemString(ns, name);  // borrowed
        if (current && py::isinstance(current, late_hook_class()))
            py::setattr(base, name, defined[name]);
    }
    hooks = defined;
    return hooks;
}

}  // namespace

TRELLIC_SUBMODULE("config", m) {
    py::module_ typing = imported_module("typing");
    py::object List = typing.attr("List"), Optional = typing.attr("Optional");
    py::module_ builtins = imported_module("builtins");
    py::object str_type = builtins.attr("str"), bool_type = builtins.attr("bool");

    py::dict scope = define_hooks(hook_scope(m), kHooks, 1);

    PyClass cls(m, "BaseConfig");
    cls.field("watched_paths", List[str_type], py::list())
        .field("ignored_paths", List[str_type], py::list())
        .field("full_reload_on_desync", Optional[bool_type], py::none())
        .field("verbose", Optional[bool_type], py::none());
    for (const char *name : kHookNames) {
        py::object hook = scope[name];
        hook.attr("__qualname__") = std::string("BaseConfig.") + name;
        cls.attr(name, hook);
    }
    for (const char *name : kActionHookNames) {
        py::object stand_in = late_hook_class(m)();
        stand_in.attr("name") = name;
        cls.attr(name, stand_in);
    }
    cls.build();
}

}  // namespace trellic

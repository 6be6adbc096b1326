// `BaseConfig`, the base of a project's configuration class: the watched and
// ignored path globs, two switches that override the tool's settings, and the
// hooks the core calls around start, reloads, rollbacks and full reloads.
#include <pybind11/eval.h>

#include "trellic/pyclass.h"
#include "trellic/submodules.h"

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

def after_reload(self, path: Path, actions: List[Action]) -> None:
    pass

def before_rollback(self, path: Path, actions: List[Action]) -> None:
    pass

def after_rollback(self, path: Path, actions: List[Action]) -> None:
    pass
)";

const char *const kHookNames[] = {"on_start",     "before_full_reload", "before_reload",
                                  "after_reload", "before_rollback",    "after_rollback"};

}  // namespace

TRELLIC_SUBMODULE("config", m) {
    py::module_ typing = py::module_::import("typing");
    py::object List = typing.attr("List"), Optional = typing.attr("Optional");
    py::module_ builtins = py::module_::import("builtins");
    py::object str_type = builtins.attr("str"), bool_type = builtins.attr("bool");

    py::dict scope;
    scope["__name__"] = m.attr("__name__");
    scope["__builtins__"] = builtins;
    scope["List"] = List;
    scope["Path"] = py::module_::import("pathlib").attr("Path");
    scope["Action"] = trellic::import("public").attr("Action");
    py::object code = builtins.attr("compile")(kHooks, module_file("config"), "exec");
    builtins.attr("exec")(code, scope);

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
    cls.build();
}

}  // namespace trellic

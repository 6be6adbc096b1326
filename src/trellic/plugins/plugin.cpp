// `Plugin`: the base of the framework plugins. It fixes the hooks through which
// the tool talks to a plugin (imports, reloads, changed files, frame starts),
// each doing nothing by default, and gives the subclasses `is_named` and
// `find_reloaded_function`. `PluginMemento` is the base of the mementos that a
// plugin makes for a guarded frame.
//
// Also here: the wrappers and context objects the plugins patch into the
// frameworks (plugins.h).
#include <Python.h>
#include <frameobject.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "trellic/core/core_handle.h"
#include "trellic/core/record.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/interop/interop.h"
#include "trellic/plugins/plugins.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/utils/utils.h"

namespace trellic::plugins {

namespace {

// The one Python text of the wrappers: a function that binds as a method and
// whose module globals are this module's, so that `patch_attribute` marks this
// module as the tool's patch code.
constexpr const char *kWrapperFactory = R"(
def _make_wrapper(original, body):
    def wrapper(*args, **kwargs):
        return body(original, args, kwargs)
    return wrapper
)";

struct Context {
    EnterFn enter;
    ExitFn exit;
    bool exited = false;
};

py::object builtins() { return py::module_::import("builtins"); }

py::object path_of(py::handle text) { return utils::absolute_path(text); }

const char *const kHookNames[] = {"create_function_memento", "create_class_memento", "create_module_memento",
                                  "find_reloaded_function"};

// A frame of a plugin's own hook written in Python (a subclass that overrides
// `create_function_memento` and asks `find_reloaded_function` from it).
bool is_hook_frame(py::handle frame) {
    std::string name = py::str(frame.attr("f_code").attr("co_name"));
    bool hook = false;
    for (const char *candidate : kHookNames) hook = hook || name == candidate;
    if (!hook) return false;
    py::object self = frame.attr("f_locals").attr("get")("self");
    return PyObject_IsInstance(self.ptr(), plugin_class("Plugin").ptr()) == 1;
}

// The guarded frame that is starting. The memento builtins and the plugins'
// hooks are C++ and push no frame of their own, so it is the innermost Python
// frame, past the frames of hooks that a subclass wrote in Python.
py::object starting_frame() {
    PyFrameObject *top = PyEval_GetFrame();  // borrowed
    if (!top) return py::none();
    py::object frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(top));
    while (!frame.is_none() && is_hook_frame(frame)) frame = frame.attr("f_back");
    return frame;
}

// The first and last line of a code object's own instructions.
std::pair<long, long> line_span(py::handle code) {
    long first = code.attr("co_firstlineno").cast<long>(), last = first;
    for (auto entry : code.attr("co_lines")()) {
        py::object line = py::reinterpret_borrow<py::tuple>(entry)[2];
        if (!line.is_none()) last = std::max(last, line.cast<long>());
    }
    return {first, last};
}

// Whether a breakpoint at `line` stops in this function: the line lies within
// it and not within a function or class defined inside it. The debugger's own
// record of the function's name is no help: pydevd's DAP front end stores
// "None", other IDEs a qualified "Class.method".
bool code_holds_line(py::handle code, long line) {
    auto [first, last] = line_span(code);
    if (line < first || line > last) return false;
    py::object CodeType = py::module_::import("types").attr("CodeType");
    for (auto constant : code.attr("co_consts")) {
        if (!py::isinstance(constant, CodeType)) continue;
        auto [inner_first, inner_last] = line_span(constant);
        if (line >= inner_first && line <= inner_last) return false;
    }
    return true;
}

bool find_reloaded_function(py::object self) {
    py::object bridge = attr_or_none(self.attr("manager").attr("core"), "debugger_bridge");
    if (bridge.is_none()) return false;
    if (bridge.attr("debugger").is_none()) return false;
    py::object frame = starting_frame();
    if (frame.is_none()) return false;
    py::object code = frame.attr("f_code");
    py::dict by_path;
    for (auto item : bridge.attr("copy_breakpoints")().attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        by_path[path_of(pair[0])] = pair[1];
    }
    py::object entry = by_path.attr("get")(path_of(code.attr("co_filename")));
    if (!truthy(entry)) return false;
    py::object name = code.attr("co_name");
    for (auto item : entry.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (PyLong_Check(pair[0].ptr()) && code_holds_line(code, pair[0].cast<long>())) return true;
        // A breakpoint without a line of this code may still name the function.
        if (py::object(pair[1].attr("func_name")).equal(name)) return true;
    }
    return false;
}

void post_init(py::object self) {
    py::object name = py::type::of(self).attr("NAME");
    if (!py::isinstance<py::str>(name))
        throw py::type_error(std::string(py::str(py::type::of(self).attr("__qualname__"))) +
                             " has no NAME of its own");
    self.attr("logger") = diagnostics::sub_logger(name);
    self.attr("logger").attr("info")("Creating plugin");
}

// The text of `wrapper(<parameters of code>)` calling `original` with them, or
// an empty text when a parameter would hide the name `original`.
std::string signature_wrapper_text(py::handle code) {
    int posonly = code.attr("co_posonlyargcount").cast<int>();
    int argc = code.attr("co_argcount").cast<int>();
    int kwonly = code.attr("co_kwonlyargcount").cast<int>();
    int flags = code.attr("co_flags").cast<int>();
    py::tuple names = code.attr("co_varnames");
    std::vector<std::string> params, forward;
    auto name_at = [&](int i) { return std::string(py::str(names[i])); };
    for (int i = 0; i < argc; ++i) {
        params.push_back(name_at(i));
        forward.push_back(name_at(i));
        if (i == posonly - 1) params.push_back("/");
    }
    int next = argc + kwonly;
    if (flags & CO_VARARGS) {
        params.push_back("*" + name_at(next));
        forward.push_back("*" + name_at(next));
        ++next;
    } else if (kwonly > 0) {
        params.push_back("*");
    }
    for (int i = argc; i < argc + kwonly; ++i) {
        params.push_back(name_at(i));
        forward.push_back(name_at(i) + "=" + name_at(i));
    }
    if (flags & CO_VARKEYWORDS) {
        params.push_back("**" + name_at(next));
        forward.push_back("**" + name_at(next));
    }
    auto join = [](const std::vector<std::string> &parts) {
        std::string out;
        for (const auto &part : parts) out += (out.empty() ? "" : ", ") + part;
        return out;
    };
    for (const auto &param : params)
        if (param == "original" || param == "*original" || param == "**original") return "";
    return "def _make(original):\n    def wrapper(" + join(params) + "):\n        original(" + join(forward) +
           ")\n    return wrapper\n";
}

}  // namespace

py::object plugin_class(const char *name) { return trellic::import("plugins.plugin").attr(name); }

py::dict identity_record_options() {
    py::dict options = core::record_options();
    options["eq"] = false;
    return options;
}

py::object build_memento(PyClass &cls, const ClassRef &slot, std::function<void(py::object)> open,
                         std::function<void(py::object, bool restoring)> end) {
    cls.def("__post_init__", [open](py::object self) { open(self); })
        .def("restore",
             [slot, end](py::object self) {
                 super_attr(slot, self, "restore")();
                 end(self, true);
             })
        .def("cleanup", [slot, end](py::object self) {
            super_attr(slot, self, "cleanup")();
            end(self, false);
        });
    slot.set(cls.dataclass(core::record_options()));
    return *slot;
}

void patch_attribute(py::handle target, const char *name, py::handle function) {
    trellic::import("utils.utils").attr("patch_attribute")(target, name, function);
}

py::object attr_or_none(py::handle obj, const char *name) {
    PyObject *value = PyObject_GetAttrString(obj.ptr(), name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(value);
}

py::object call_with(py::handle callable, py::handle args, py::handle kwargs) {
    PyObject *result = PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object make_wrapper(py::handle original, WrapperBody body) {
    py::cpp_function run(
        [body = std::move(body)](py::object original, py::tuple args, py::dict kwargs) {
            return body(original, std::move(args), std::move(kwargs));
        },
        py::name("wrapper_body"));
    return trellic::import("plugins.plugin").attr("_make_wrapper")(original, run);
}

py::object make_signature_wrapper(py::handle original) {
    py::object code = attr_or_none(original, "__code__");
    std::string text;
    if (py::isinstance(code, py::module_::import("types").attr("CodeType"))) text = signature_wrapper_text(code);
    if (text.empty())
        return make_wrapper(original, [](py::handle original, py::tuple args, py::dict kwargs) {
            call_with(original, args, kwargs);
            return py::none();
        });
    py::module_ module = trellic::import("plugins.plugin");
    py::object compiled = builtins().attr("compile")(text, module_file("plugins.plugin"), "exec");
    py::object make_code;
    for (auto constant : compiled.attr("co_consts"))
        if (py::isinstance(constant, py::module_::import("types").attr("CodeType")))
            make_code = py::reinterpret_borrow<py::object>(constant);
    py::object make = py::module_::import("types").attr("FunctionType")(make_code, module.attr("__dict__"));
    py::object wrapper = make(original);
    wrapper.attr("__defaults__") = original.attr("__defaults__");
    wrapper.attr("__kwdefaults__") = attr_or_none(original, "__kwdefaults__");
    return wrapper;
}

py::object make_context(EnterFn enter, ExitFn exit) {
    trellic::import("plugins.plugin");  // binds the context class, at the first reload of a run without plugins
    return py::cast(Context{std::move(enter), std::move(exit)});
}

py::object pair_context(py::object first, py::object second) {
    return make_context([first, second] { return py::object(py::make_tuple(first, second)); },
                        [](py::handle, py::handle, py::handle) { return false; });
}

bool is_named(py::handle obj, py::handle name) {
    PyObject *value = PyObject_GetAttrString(obj.ptr(), "__name__");
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return py::reinterpret_steal<py::object>(value).equal(name);
}

bool is_named(py::handle obj, const char *name) { return is_named(obj, py::str(name)); }

bool has_frame_update(py::handle actions) {
    py::object UpdateFrame = attr_or_none(trellic::import("frames.frame_reload_manager"), "UpdateFrame");
    if (UpdateFrame.is_none()) return false;
    for (auto action : actions) {
        int is = PyObject_IsInstance(action.ptr(), UpdateFrame.ptr());
        if (is < 0) throw py::error_already_set();
        if (is) return true;
    }
    return false;
}

void without_stopping_the_server(const std::function<void()> &step) {
    try {
        diagnostics::guard_internal_errors(step);
    } catch (py::error_already_set &e) {
        if (!e.matches(diagnostics::error_type("HandledError"))) throw;
    }
}

void watch_glob(const char *glob) { core::running_core().attr("watcher").attr("add_watched_path")(glob); }

bool page_reload_on_start() { return truthy(trellic::import("environ").attr("env").attr("page_reload_on_start")); }

TRELLIC_SUBMODULE("plugins.plugin", m) {
    py::object any = core::any_type();
    py::object code = builtins().attr("compile")(kWrapperFactory, module_file("plugins.plugin"), "exec");
    builtins().attr("exec")(code, m.attr("__dict__"));

    bind_class<Context>(m, "_Context", [](auto &cls) {
        cls.def("__enter__", [](Context &self) { return self.enter(); })
            .def("__exit__", [](Context &self, py::object type, py::object value, py::object traceback) {
                if (self.exited) return false;
                self.exited = true;
                return self.exit(type, value, traceback);
            });
    });

    auto nothing_with_path = [](py::object, py::object) {};
    auto no_memento = [](py::object) { return py::none(); };
    PyClass(m, "Plugin")
        .doc("The base of the framework plugins: every hook does nothing unless a subclass says otherwise.")
        .field("manager", any)
        .attr("NAME", py::reinterpret_borrow<py::object>(Py_NotImplemented))
        .field("logger", any, core::unset_field())
        .def("__post_init__", &post_init)
        .def("on_import", nothing_with_path, py::arg("mod"))
        .def("find_reloaded_function", &find_reloaded_function)
        .def("reload_context", [](py::object, py::object first, py::object second) { return pair_context(first, second); },
             py::arg("first"), py::arg("second"))
        .def("enable", [](py::object) {})
        .def("create_function_memento", no_memento)
        .def("create_class_memento", no_memento)
        .def("create_module_memento", no_memento)
        .def("on_other_file_modified", nothing_with_path, py::arg("path"))
        .def("on_before_reload", nothing_with_path, py::arg("path"))
        .def("on_after_reload", [](py::object, py::object, py::object) {}, py::arg("path"), py::arg("actions"))
        .def("extra_kinds", [](py::object) { return py::list(); })
        .def("is_named", [](py::object, py::object obj, py::object name) { return is_named(obj, name); },
             py::arg("obj"), py::arg("name"))
        .dataclass(identity_record_options());

    PyClass(m, "PluginMemento")
        .doc("The base of the mementos that plugins make for guarded frames.")
        .base(trellic::import("frames.memento").attr("Memento"))
        .field("plugin", any)
        .dataclass(core::record_options());

    py::list all;
    for (const char *name : {"Plugin", "PluginMemento"}) all.append(name);
    m.attr("__all__") = all;
}

}  // namespace trellic::plugins

// `GuardInjector`: prepares the user's modules for frame reloading and serves
// their guarded frames while they run.
//
// Its set-up publishes the memento builtins that every guard calls, hands the
// debugger bridge the clean-up of a frame's mementos, and hides the frame-reload
// module from the debugger's tracing. `inject_module` rewrites, compiles and
// stamps one module; `jump_to_handler` sends a suspended frame back into its
// guard with the mode "Restart".
#include <Python.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "trellic/build_config.h"
#include "trellic/core/py_support.h"
#include "trellic/core/record.h"
#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/frames/frame_reload_manager/index.h"
#include "trellic/frames/frames.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/pyclass.h"
#include "trellic/source/source_model.h"
#include "trellic/submodules.h"
#include "trellic/utils/code.h"
#include "trellic/utils/frame.h"

namespace trellic::frames {

namespace {

using objects::truthy;

bool dev_switch(const char *name) {
    if (trellic::release_build()) return false;  // a release build's switches are all off
    return truthy(trellic::build_settings().attr("dev").attr(name));
}

[[noreturn]] void raise_runtime_error(const char *text) {
    raise_error(PyExc_RuntimeError, text);
}

py::object attr(py::handle obj, PyObject *name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), name);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// One entry into a guarded body: what each plugin's hook gives, false values
// left out. Every guarded call runs it, so it goes straight to the C API.
py::list create_mementos(py::handle self, PyObject *hook) {
    static PyObject *const core = interned("core");
    static PyObject *const plugin_manager = interned("plugin_manager");
    static PyObject *const plugins_name = interned("plugins");
    py::list mementos;
    diagnostics::guard_internal_errors([&] {
        py::object plugins = attr(attr(attr(self, core), plugin_manager), plugins_name);
        py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(plugins.ptr()));
        if (!iterator) throw py::error_already_set();
        while (PyObject *plugin = PyIter_Next(iterator.ptr())) {
            py::object held = py::reinterpret_steal<py::object>(plugin);
            py::object memento = py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(plugin, hook));
            if (!memento) throw py::error_already_set();
            if (truthy(memento)) mementos.append(memento);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    });
    return mementos;
}

// The three builtins as methods of the C API: a guard calls one at every entry.
template <const char *Hook>
PyObject *memento_builtin(PyObject *self, PyObject *) {
    static PyObject *const hook = interned(Hook);
    return c_method([&] { return py::object(create_mementos(self, hook)); });
}

void cleanup_mementos(py::object, py::object mementos) {
    for (auto memento : mementos) memento.attr("cleanup")();
}

void cleanup_frame_mementos(py::handle self, py::handle frame) {
    static PyObject *const f_code = interned("f_code");
    static PyObject *const f_locals = interned("f_locals");
    static PyObject *const mementos_var = interned("MEMENTOS_VAR");
    static PyObject *const cleanup = interned("cleanup_mementos");
    // Only guarded code binds the list; a user's own local of that name elsewhere
    // is left alone. Every frame the debugger traces comes here when it exits.
    if (!is_guarded_code(attr(frame, f_code))) return;
    py::object locals = attr(frame, f_locals);
    py::object mementos = locals.attr("get")(attr(self, mementos_var), py::none());
    if (truthy(mementos)) attr(self, cleanup)(mementos);
}

PyObject *cleanup_frame_mementos_method(PyObject *self, PyObject *frame) {
    return c_method([&] {
        cleanup_frame_mementos(self, frame);
        return py::none();
    });
}

constexpr char kFunctionHook[] = "create_function_memento";
constexpr char kModuleHook[] = "create_module_memento";
constexpr char kClassHook[] = "create_class_memento";

// The methods written for the C API: the guards and the debugger call them often.
PyMethodDef kFastMethods[] = {
    {"cleanup_frame_mementos", cleanup_frame_mementos_method, METH_O,
     "Cleans up the mementos of a guarded frame that exits."},
    {"create_function_mementos", memento_builtin<kFunctionHook>, METH_NOARGS,
     "The mementos the plugins make for an entry into a guarded function."},
    {"create_module_mementos", memento_builtin<kModuleHook>, METH_NOARGS,
     "The mementos the plugins make for an entry into a guarded module body."},
    {"create_class_mementos", memento_builtin<kClassHook>, METH_NOARGS,
     "The mementos the plugins make for an entry into a guarded class body."},
};

void register_dont_trace(py::object) {
    if (truthy(trellic::build_settings().attr("debug"))) return;
    py::object table = py::module_::import("_pydevd_bundle.pydevd_dont_trace_files").attr("DONT_TRACE");
    py::object file = reload_module().attr("__file__");
    // 2: pydevd's mark for its own files (PYDEV_FILE).
    table[py::module_::import("os.path").attr("basename")(file)] = py::int_(2);
}

void set_up(py::object self) {
    // Before pydevd is loaded its table waits: the core enters the file when
    // pydevd arrives.
    if (core::pydevd_loaded()) self.attr("register_dont_trace")();
    self.attr("debugger_bridge").attr("callbacks").attr("on_frame_exit").attr("append")(
        self.attr("cleanup_frame_mementos"));
    py::module_ builtins = py::module_::import("builtins");
    builtins.attr("__create_function_mementos__") = self.attr("create_function_mementos");
    builtins.attr("__create_module_mementos__") = self.attr("create_module_mementos");
    builtins.attr("__create_class_mementos__") = self.attr("create_class_mementos");
    py::setattr(builtins, self.attr("SYS_VAR"), py::module_::import("sys"));
    refresh_guard_switch(self.attr("core").attr("plugin_manager").attr("plugins"));
}

py::object inject_module(py::object self, py::object source_node, py::object tree) {
    if (dev_switch("raise_injection_error")) raise_runtime_error("Injection Error");
    py::object path = source_node.attr("path");
    if (diagnostics::log_enabled(diagnostics::LEVEL_DEBUG)) {
        py::object shown = py::module_::import("builtins").attr("format")(diagnostics::alias_path(path), "");
        diagnostics::log_debug(py::str("Injecting " + std::string(py::str(shown))));
    }
    // The rewrite and the compiler make many short-lived objects while the whole
    // tree is alive: collections would walk it again and again.
    utils::GcPause paused;
    py::object rewritten = self.attr("rewrite_source")(tree);
    utils::let_other_threads_run(true);
    // A source that the compiler refuses is the user's error, as when the module
    // is compiled without guards; no compiler flags are taken over from whichever
    // Python frame imports the module.
    py::object code;
    diagnostics::guard_user_code([&] { code = utils::compile_untraced(rewritten, py::str(path), py::str("exec")); });
    py::object stamper = reload_module().attr("CodeStamper")(py::arg("py_obj") = code);
    stamper.attr("stamp_tree")(block_table(source_node));
    stamper.attr("stamp_code")(source_node);
    code = utils::CodeTreeView(stamper).code();
    arm_function_guards(code);
    return code;
}

}  // namespace

namespace {

// The keys of `all_symbols` in its order: by dotted name, the first place of a
// name holding its last key.
void add_descendants(const source::SourceSymbol &key, const std::string &path,
                     std::vector<std::pair<std::string, source::KeyPtr>> &out,
                     std::unordered_map<std::string, size_t> &places) {
    for (const source::KeyPtr &child : key.children()) {
        std::string dotted = path + "." + child->name;
        auto [at, added] = places.emplace(dotted, out.size());
        if (added)
            out.emplace_back(dotted, child);
        else
            out[at->second].second = child;
        add_descendants(*child, dotted, out, places);
    }
}

}  // namespace

py::dict block_table(py::object source_node) {
    py::dict table;
    if (!py::isinstance<source::SourceSymbol>(source_node)) {
        py::object block_key = trellic::import("source.source_model").attr("SourceBlock").attr("Key");
        for (auto item : py::reinterpret_borrow<py::dict>(source_node.attr("all_symbols"))) {
            py::handle key = item.second;
            if (PyObject_IsInstance(key.ptr(), block_key.ptr()) != 1) continue;
            table[key.attr("info").attr("lineno")] = key;
        }
        return table;
    }
    // A large module has tens of thousands of keys: they are found in C++ in one
    // go (no other thread changes the tree meanwhile), then entered with the
    // program's threads getting their turns.
    const auto &root = source_node.cast<const source::SourceSymbol &>();
    std::vector<std::pair<std::string, source::KeyPtr>> keys;
    std::unordered_map<std::string, size_t> places;
    add_descendants(root, root.fullname, keys, places);
    for (const auto &entry : keys) {
        const source::KeyPtr &key = entry.second;
        if (!dynamic_cast<const source::BlockKey *>(key.get())) continue;
        py::object line = key->info && key->info->lineno ? py::object(py::int_(*key->info->lineno))
                                                         : py::object(py::cast(key).attr("info").attr("lineno"));
        table[line] = py::cast(key);
        utils::let_other_threads_run();
    }
    return table;
}

namespace {

void jump_to_handler(py::object self, py::object frame_record) {
    FrameRecordView record(frame_record);
    if (dev_switch("raise_frame_reload_error")) raise_runtime_error("Frame Reload Error");
    py::object target = record.code().lineno();
    // Reading the full name reads the stamp: unstamped code fails here.
    py::object file = diagnostics::alias_path(record.path());
    py::object frame_name = diagnostics::alias_name(record.fullname());
    py::dict data;
    data["last_f_lineno"] = record.last_f_lineno();
    data["jump_line_no"] = target;
    data["file"] = file;
    data["frame_name"] = frame_name;
    diagnostics::log_info("Jumping to reload handler", data);

    py::object frame = record.frame();
    py::object mode_var = self.attr("MODE_VAR");
    py::object locals = frame.attr("f_locals");
    py::object missing = py::module_::import("builtins").attr("object")();
    py::object previous = locals.attr("get")(mode_var, missing);
    py::dict mode;
    mode[mode_var] = self.attr("FrameMode").attr("Restart");
    locals.attr("update")(mode);
    utils::locals_to_fast(frame);
    restarts_pending(1);  // the guard must look at its mode when the frame goes on
    try {
        restart_in_guard(frame, py::int_(target));
        record.attr("disable_trace")();
    } catch (py::error_already_set &e) {
        restarts_pending(-1);
        if (!e.matches(PyExc_ValueError)) throw;
        // The frame stays where it is: it must not find a restart in its guard
        // later, when the reload that asked for it has been rolled back.
        py::object now = frame.attr("f_locals");
        if (previous.is(missing))
            now.attr("pop")(mode_var, py::none());
        else
            now[mode_var] = previous;
        utils::locals_to_fast(frame);
        py::dict failed;
        failed["jump_to_f_lineno"] = target;
        failed["file"] = file;
        failed["frame_name"] = frame_name;
        diagnostics::log_error("Couldn't jump", failed);
        throw;
    }
}

}  // namespace

void define_guard_injector(py::module_ &m) {
    py::object any = core::any_type();

    py::object FrameMode = PyClass(m, "GuardInjector.FrameMode")
                               .doc("The texts a guarded frame's mode entry can hold.")
                               .attr("Restart", py::str(kModeRestart))
                               .attr("Drop", py::str(kModeDrop))
                               .attr("Stale", py::str(kModeStale))
                               .attr("RESTART", py::str(kModeRestart))
                               .attr("DROP", py::str(kModeDrop))
                               .attr("STALE", py::str(kModeStale))
                               .build();

    py::dict options = core::record_options();
    options["eq"] = false;  // one per process; compared and hashed as itself
    PyClass(m, "GuardInjector")
        .doc("Puts frame-reload guards into the user's modules and serves the guarded frames.")
        .field("core", any)
        .field("debugger_bridge", any)
        .attr("FrameMode", FrameMode)
        .attr("MODE_VAR", py::str(kModeVar))
        .attr("SYS_VAR", py::str(kSysVar))
        .attr("MEMENTOS_VAR", py::str(kMementosVar))
        .attr("INDENT", py::str(kIndent))
        .def("__post_init__", &set_up)
        .def("register_dont_trace", &register_dont_trace)
        .def_classmethod("is_guarded", [](py::object, py::object code) { return is_guarded_code(code); },
                         py::arg("cls"), py::arg("code"))
        .def("cleanup_mementos", &cleanup_mementos, py::arg("mementos"))
        .def("build_function_guard", [](py::object self, py::object node) { return build_function_guard(self, node); },
             py::arg("node"))
        .def("build_module_guard", [](py::object self, py::object node) { return build_module_guard(self, node); },
             py::arg("node"))
        .def("build_class_guard", [](py::object self, py::object node) { return build_class_guard(self, node); },
             py::arg("node"))
        .def("function_guard_text", [](py::object self, py::object node) { return function_guard_text(self, node); },
             py::arg("node"))
        .def("module_guard_text", [](py::object self) { return module_guard_text(self); })
        .def("class_guard_text", [](py::object self) { return class_guard_text(self); })
        .def("rewrite_source", [](py::object self, py::object tree) { return rewrite_source(self, tree); },
             py::arg("tree"))
        .def("keep_class_cells", [](py::object, py::object tree) { return keep_class_cells(tree); }, py::arg("tree"))
        .def("inline_comprehensions", [](py::object, py::object tree) { return inline_comprehensions(tree); },
             py::arg("tree"))
        // Nothing to prepare: a method closes over its class only when its text
        // uses it, and an update that needs the class cell gives it one. (The
        // keeper pass gave every method the cell, which costs each call.)
        .def("prepare_tree", [](py::object, py::object tree) { return tree; }, py::arg("tree"))
        .def("inject_module", &inject_module, py::arg("source_node"), py::arg("tree"))
        .def("jump_to_handler", &jump_to_handler, py::arg("record"))
        .dataclass(options);
    py::object GuardInjector = m.attr("GuardInjector");
    for (PyMethodDef &def : kFastMethods) {
        py::object method = py::reinterpret_steal<py::object>(
            PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(GuardInjector.ptr()), &def));
        if (!method) throw py::error_already_set();
        py::setattr(GuardInjector, def.ml_name, method);
    }
}

}  // namespace trellic::frames

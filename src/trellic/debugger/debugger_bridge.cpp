// The link to the pydevd debugger.
//
// `DebuggerLink` is what frame reloading sees of a debugger: it runs a
// suspended thread on to a line, and it holds the frame-exit callbacks, one
// `Callbacks` record shared by every link of the process. `BreakpointInfo`
// describes one line breakpoint without pydevd's types; two records stand for
// the same breakpoint when their file and line are equal.
//
// `DebuggerBridge` is the pydevd link. Building it installs, in this order, the
// stack-view filter, the breakpoint-change log, the trace-dispatch wrapper that
// runs the frame-exit callbacks, and the silenced pydevd log; then it records the
// files that hold breakpoints. Threads are named by the interpreter's integer
// thread identifier; only the thread commands turn it into pydevd's thread id.
#include "trellic/debugger/bridge.h"

#include "trellic/core/py_support.h"
#include "trellic/core/record.h"
#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/interop/interop.h"
#include "trellic/submodules.h"

namespace trellic::debugger {

namespace {

using core::any_type;

// A snapshot of a dict's items: pydevd changes its tables on its own threads,
// and a walk that runs Python code (paths, the anonymiser) lets them run.
py::list items_of(py::handle mapping) { return py::list(mapping.attr("items")()); }

py::object breakpoint_table(py::handle bridge) { return debugger_of(bridge).attr("breakpoints"); }

// --- BreakpointInfo -----------------------------------------------------------------

py::object find_line_breakpoint(py::object self, py::object debugger) {
    py::object line = self.attr("line");
    py::object path = self.attr("path");
    for (auto item : items_of(debugger.attr("breakpoints"))) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
        for (auto line_item : items_of(entry[1])) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(line_item);
            if (!py::object(pair[0]).equal(line)) continue;
            if (same_file(entry[0], path)) return pair[1];
        }
    }
    raise_not_found(self);
}

py::dict breakpoint_to_dict(py::object self) {
    py::dict data;
    data["file"] = diagnostics::alias_path(self.attr("path"));
    data["line"] = self.attr("line");
    data["func_name"] = diagnostics::alias_dotted_name(self.attr("func_name"));
    return data;
}

bool breakpoint_equals(py::object self, py::object other) {
    py::object cls = bridge_module().attr("BreakpointInfo");
    if (!py::isinstance(other, cls)) return false;
    return other.attr("line").equal(self.attr("line")) && other.attr("path").equal(self.attr("path"));
}

// --- DebuggerBridge: set-up and thread control ----------------------------------------

void post_init(py::object self) {
    py::setattr(self, "_patches", py::list());
    self.attr("breakpoint_files") = py::set();
    py::setattr(self, "_connected", py::bool_(false));
    if (core::pydevd_loaded()) self.attr("connect")();
}

// The patches into pydevd, made once it is loaded (at the bridge's creation when
// a debugger was attached first, else when pydevd is imported).
void connect(py::object self) {
    if (truthy(py::getattr(self, "_connected", py::bool_(false)))) return;
    py::setattr(self, "_connected", py::bool_(true));
    self.attr("patch_stack_view")();
    self.attr("patch_breakpoints_changed")();
    self.attr("patch_trace_dispatch")();
    self.attr("silence_pydevd_log")();
    self.attr("breakpoint_files") = self.attr("collect_breakpoint_files")();
}

// The files of the table that hold at least one breakpoint: pydevd keeps a file's
// key, with an empty line table, after its last breakpoint is removed.
py::set collect_breakpoint_files(py::object self) {
    py::set files;
    py::object debugger = debugger_of(self);
    if (!truthy(debugger)) return files;
    for (auto item : items_of(debugger.attr("breakpoints"))) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
        if (py::len(entry[1]) > 0) files.add(Path(entry[0]));
    }
    return files;
}

py::dict describe_breakpoints(py::object self) {
    py::dict result;
    for (auto item : items_of(breakpoint_table(self))) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
        py::object key = diagnostics::alias_path(entry[0]);
        if (!result.contains(key)) result[key] = py::dict();
        py::dict lines = result[key];
        for (auto line_item : items_of(entry[1])) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(line_item);
            py::object bp = pair[1];
            py::dict description;
            description["func_name"] = diagnostics::alias_dotted_name(bp.attr("func_name"));
            for (const char *name : {"condition", "expression", "hit_condition"})
                description[name] = py::bool_(truthy(bp.attr(name)));
            lines[pair[0]] = description;
        }
    }
    return result;
}

void snapshot_breakpoints(py::object self) {
    if (truthy(self.attr("known_breakpoints")) || debugger_of(self).is_none()) return;
    diagnostics::log_info("Initial breakpoints", self.attr("describe_breakpoints")());
}

// Sends a thread command for the thread whose `ident` is `thread_id`.
void thread_command(py::object self, py::object thread_id, const char *command, py::object seq) {
    py::object threads = import_from("_pydevd_bundle.pydevd_utils", "get_non_pydevd_threads")();
    py::object pydevd_id = py::none();
    for (auto thread : threads) {
        if (py::getattr(thread, "ident").equal(thread_id)) {
            pydevd_id = thread.attr("__pydevd_id__");
            break;
        }
    }
    if (!truthy(pydevd_id)) {
        std::string text = "Can't find thread with id " + std::string(py::str(thread_id));
        raise_error(PyExc_RuntimeError, text);
    }
    py::object cmd_id = import_from("_pydevd_bundle.pydevd_comm_constants", command);
    py::object process = import_from("_pydevd_bundle.pydevd_process_net_command", "process_net_command");
    process(py::arg("py_db") = debugger_of(self), py::arg("cmd_id") = cmd_id, py::arg("seq") = seq,
            py::arg("text") = pydevd_id);
}

// Puts back what the bridge's patches replaced, newest first. A patch that has
// since been replaced again by someone else is left alone.
void remove_patches(py::object self) {
    py::list patches = py::getattr(self, "_patches", py::list());
    for (py::ssize_t i = static_cast<py::ssize_t>(patches.size()) - 1; i >= 0; --i) {
        py::tuple patch = patches[static_cast<size_t>(i)];
        py::object target = patch[0], name = patch[1], previous = patch[2], replacement = patch[3];
        py::object current = py::getattr(target, name, py::none());
        bool ours = current.is(replacement);
        // A method patched into a class is stored as it is, but read back through
        // the class it may come out as another object (an instance method).
        if (!ours && py::isinstance<py::type>(target)) {
            py::object stored = target.attr("__dict__").attr("get")(name);
            ours = stored.is(replacement);
        }
        if (ours) py::setattr(target, name, previous);
    }
    patches.attr("clear")();
}

}  // namespace

py::module_ bridge_module() { return trellic::import("debugger.debugger_bridge"); }

py::object debugger_of(py::handle bridge) { return bridge.attr("debugger"); }

py::object import_from(const char *module, const char *name) {
    py::object mod = py::module_::import(module);
    if (!has_attr(mod, name)) {
        std::string text = std::string("cannot import name '") + name + "' from '" + module + "'";
        raise_error(PyExc_ImportError, text);
    }
    return mod.attr(name);
}

bool same_file(py::handle key, py::handle path) {
    if (Path(key).equal(path)) return true;
    // pydevd keys its table by the real, absolute path of each file.
    py::object os_path = py::module_::import("os.path");
    py::object real = os_path.attr("realpath")(py::str(path));
    return py::str(os_path.attr("realpath")(py::str(key))).equal(real);
}

void raise_not_found(py::handle record) {
    std::string text = "Can't find breakpoint (file:" + std::string(py::str(record.attr("path"))) +
                       ", line:" + std::string(py::str(record.attr("line"))) + ")";
    raise_instance(bridge_module().attr("BreakpointNotFoundError")(py::str(text)));
}

void record_patch(py::handle bridge, py::handle target, const char *name, py::handle previous,
                  py::handle replacement) {
    py::list patches = py::getattr(bridge, "_patches", py::none());
    if (patches.is_none()) return;
    patches.append(py::make_tuple(target, py::str(name), previous, replacement));
}

namespace {

void define_not_found_error(py::module_ &m) {
    PyClass(m, "BreakpointNotFoundError")
        .base(PyExc_Exception)
        .doc("A breakpoint record has no counterpart among the debugger's breakpoints.")
        .build();
}

void define_breakpoint_info(py::module_ &m) {
    py::object any = any_type();
    py::object None = py::none();
    py::dict no_eq;
    no_eq["eq"] = false;
    PyClass(m, "BreakpointInfo")
        .field("path", any)
        .field("line", any)
        .field("func_name", any)
        .field("condition", any, None)
        .field("expression", any, None)
        .field("hit_condition", any, None)
        .field("is_logpoint", any, py::bool_(false))
        .field("suspend_policy", any, py::str("THREAD"))
        .def("find_line_breakpoint", &find_line_breakpoint, py::arg("debugger_bridge"))
        .def("to_dict", &breakpoint_to_dict)
        .def("__eq__", &breakpoint_equals, py::arg("other"))
        .attr("__hash__", None)
        .dataclass(no_eq);
}

}  // namespace

TRELLIC_SUBMODULE("debugger.debugger_bridge", m) {
    py::object any = any_type();
    py::module_ builtins = py::module_::import("builtins");
    py::module_ collections = py::module_::import("collections");
    m.attr("OrderedDict") = collections.attr("OrderedDict");
    m.attr("defaultdict") = collections.attr("defaultdict");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("anonymizer") = diagnostics::anonymizer();
    m.attr("app_log") = diagnostics::app_log();
    py::module_ utils = trellic::import("utils.utils");
    m.attr("utils") = utils;
    m.attr("sleep") = utils.attr("sleep");
    py::list all;
    all.append("BreakpointInfo");
    all.append("DebuggerLink");
    m.attr("__all__") = all;

    py::dict with_repr;  // the records of this module have their generated text form
    py::object Callbacks =
        PyClass(m, "DebuggerLink.Callbacks").field("on_frame_exit", any, core::late_factory(builtins.attr("list"))).dataclass(with_repr);
    // Created once with the type: every link shares it.
    py::object shared_callbacks = Callbacks();
    py::cpp_function the_shared_callbacks([shared_callbacks]() { return shared_callbacks; },
                                          py::name("shared_callbacks"));
    py::object DebuggerLink =
        PyClass(m, "DebuggerLink")
            .attr("Callbacks", Callbacks)
            .field("callbacks", any, core::late_factory(the_shared_callbacks))
            .def("run_and_break_in_line",
                 [](py::object, py::object, py::object, py::object) {
                     PyErr_SetNone(PyExc_NotImplementedError);
                     throw py::error_already_set();
                 },
                 py::arg("line"), py::arg("thread_id"), py::arg("node"))
            .dataclass(with_repr);

    // The breakpoints' records and their error serve an attached debugger only.
    make_at_first_read(m, {"BreakpointInfo", "BreakpointNotFoundError"}, [](const std::string &name) {
        py::module_ module = bridge_module();
        if (name == "BreakpointInfo") define_breakpoint_info(module);
        else define_not_found_error(module);
        return module.attr(name.c_str());
    });

    py::object false_ = py::bool_(false);
    PyClass bridge(m, "DebuggerBridge");
    bridge.base(DebuggerLink)
        .field("breakpoint_files", any, core::unset_field())
        .field("waiting_for_hit", any, core::late_field(false_))
        .field("breakpoint_hit", any, core::late_field(false_))
        .field("known_breakpoints", any, core::late_factory(builtins.attr("dict")))
        .def("__post_init__", &post_init)
        .def_property_readonly("debugger",
                               [](py::object) -> py::object {
                                   // No debugger before pydevd is loaded.
                                   if (!core::pydevd_loaded()) return py::none();
                                   return core::import_pydevd().attr("get_global_debugger")();
                               })
        .def("connect", &connect)
        .def("snapshot_breakpoints", &snapshot_breakpoints)
        .def("resume_thread",
             [](py::object self, py::object thread_id) { thread_command(self, thread_id, "CMD_THREAD_RUN", py::int_(1)); },
             py::arg("thread_id"))
        .def("step_return",
             [](py::object self, py::object thread_id) {
                 thread_command(self, thread_id, "CMD_STEP_RETURN", py::int_(0));
             },
             py::arg("thread_id"))
        .def("collect_breakpoint_files", &collect_breakpoint_files)
        .def("describe_breakpoints", &describe_breakpoints)
        .def("remove_patches", &remove_patches)
        // The one bridge of the process: compared and hashed as itself.
        .attr("__eq__", builtins.attr("object").attr("__eq__"))
        .attr("__hash__", builtins.attr("object").attr("__hash__"));
    add_breakpoint_methods(bridge);
    add_stack_view_methods(bridge);
    add_patch_methods(bridge);
    bridge.dataclass(core::record_options());
}

}  // namespace trellic::debugger

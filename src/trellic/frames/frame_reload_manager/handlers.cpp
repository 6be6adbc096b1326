// The frame-reload handlers and what surrounds them: the result they hand back
// to the guard, the error breakpoint that stops the debugger where new frame
// code fails, and the builtins through which guarded code reaches them.
//
// A guard that finds its frame marked "Restart" calls the handler of its kind.
// The handler runs on the restarted frame's own thread, inside that frame's
// guard: it finds the frame's record, restores the frame's mementos and runs the
// new code in the frame's place. Calling a handler class returns a
// `FrameReloadResult`, never an instance: the class is the handler.
//
// What goes wrong while the handler prepares is the tool's failure (reported as
// an internal error, and raised into the frame); what the new code raises is the
// user's: it is printed, the debugger gets a breakpoint at the first line of
// the frame's body, and the result carries the error, on which the guard parks
// the thread.
#include <Python.h>
#include <frameobject.h>

#include "trellic/core/core_handle.h"
#include "trellic/core/record.h"
#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/diagnostics/handled_exception.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/frames/frame_reload_manager/index.h"
#include "trellic/frames/frames.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/objects/module_members.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/tool_scope.h"
#include "trellic/utils/code.h"
#include "trellic/utils/error_output.h"
#include "trellic/utils/frame.h"
#include "trellic/utils/utils.h"

namespace trellic::frames {

namespace {

using objects::raise_assertion;
using objects::truthy;

py::object require(py::object value) {
    if (!truthy(value)) raise_assertion();
    return value;
}

py::object core_field(const char *name) { return py::getattr(core::running_core(), name, py::none()); }

py::object result(py::handle ret, py::handle error) {
    return reload_module().attr("FrameReloadResult")(py::arg("ret") = ret, py::arg("error") = error);
}

// --- the error breakpoint ---------------------------------------------------------

py::object breakpoint_info() { return trellic::import("debugger.debugger_bridge").attr("BreakpointInfo"); }

py::object add_error_breakpoint(py::object) {
    py::object manager = require(core_field("frame_reload_manager"));
    FrameRecordView record = manager.attr("current_frame_record")();
    utils::CodeTreeView code = record.code();
    // The parked thread loops in the frame's guard, at the body's first line: a
    // decorated function's code starts on its decorator's line, never run again.
    py::int_ line(utils::first_body_line(code.code()));
    py::object point = breakpoint_info()(record.module().attr("path"), line, code.name(),
                                         py::arg("condition") = "True", py::arg("expression") = "",
                                         py::arg("hit_condition") = "True");
    diagnostics::log_info("Adding error breakpoint", point.attr("to_dict")());
    require(core_field("debugger_bridge")).attr("set_breakpoint")(point);
    return point;
}

// Waits for the debugger to stop at the error breakpoint (or for the wait to
// end), then takes the breakpoint away unless it is gone already.
void remove_error_breakpoint(py::object point) {
    ToolScope tool;
    diagnostics::guard_internal_errors([&] {
        py::object bridge = require(core_field("debugger_bridge"));
        bridge.attr("wait_for_breakpoint_hit")(point);
        if (!truthy(py::list(bridge.attr("get_breakpoints")()).attr("__contains__")(point))) return;
        diagnostics::log_info("Deleting error breakpoint", point.attr("to_dict")());
        bridge.attr("remove_breakpoint")(point);
    });
}

void handle_frame_error(py::object cls, py::object exception) {
    ToolScope tool;
    diagnostics::guard_internal_errors([&] {
        py::object bridge = require(core_field("debugger_bridge"));
        diagnostics::log_info("Exception during executing new frame code.");
        // The reload that restarted this frame may still wait for the thread to
        // stop: it waits no longer.
        bridge.attr("wait_until_released")();
        diagnostics::format_user_exception(exception);
        utils::print_error(trellic::import("app_constants").attr("FRAME_CODE_ERROR_TEXT"));
        py::object point = cls.attr("add_error_breakpoint")();
        py::cpp_function cleanup([point] { remove_error_breakpoint(point); }, py::name("cleanup"));
        py::module_::import("threading").attr("Thread")(py::arg("target") = cleanup).attr("start")();
    });
}

// --- finding the restarted frame ----------------------------------------------------

// The innermost frame of the calling thread that does not run the frame-reload
// module's own text: the guarded frame whose guard called the handler.
py::object find_caller_frame() {
    py::object own = reload_module().attr("__file__");
    PyFrameObject *top = PyEval_GetFrame();  // borrowed
    if (!top) return py::none();
    for (auto frame : py::module_::import("kavesto.trellic.utils.frame").attr("iter_frames")(
             py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(top)))) {
        if (!py::object(frame.attr("f_code").attr("co_filename")).equal(own))
            return py::reinterpret_borrow<py::object>(frame);
    }
    return py::none();
}

// The `threading.Thread` that runs the record's frame; IndexError when
// `threading.enumerate` lists none with its ident.
py::object thread_of(FrameRecordView record) {
    py::object ident = record.thread_id();
    for (auto thread : py::module_::import("threading").attr("enumerate")())
        if (py::object(thread.attr("ident")).equal(ident)) return py::reinterpret_borrow<py::object>(thread);
    raise_error(PyExc_IndexError, "list index out of range");
}

void mark_stale(FrameRecordView record) {
    leave_jumped_blocks(record.frame());
    py::object locals = record.frame().attr("f_locals");
    locals[py::str(kModeVar)] = py::str(kModeStale);
    restarts_pending(-1);
}

void restore(py::handle mementos) {
    for (auto memento : mementos) memento.attr("restore")();
}

// The live function whose code carries the stamp of the record's code, among the
// function nodes of the record's module; None when there is none.
py::object stamped_function_node(FrameRecordView record) {
    py::object wanted = record.metadata().fullname();
    py::object module = record.module();
    py::object function_kind = objects::member_class("Function");
    for (auto node : py::dict(module.attr("collect_descendants")()).attr("values")()) {
        if (!objects::is_instance(node, function_kind)) continue;
        py::object found = find_metadata(node.attr("get_code")());
        if (!found.is_none() && StampView(found).fullname().equal(wanted))
            return py::reinterpret_borrow<py::object>(node);
    }
    return py::none();
}

// After a successful new call: pydevd's step state points at the guarded frame
// (a thread pydevd never traced has no such state).
void set_step_stop(py::handle thread, py::handle caller) {
    py::object info = py::getattr(thread, "additional_info", py::none());
    if (!info.is_none()) info.attr("pydev_step_stop") = caller;
}

// Runs `call` as the user's code. An `Exception` it raises is the restart's
// failure: reported through the class's error breakpoint and handed back in the
// result's `error`; other exceptions leave the handler. An exception of
// `ends_quietly` (when given) gives an empty result instead.
template <typename F>
py::object run_new_code(py::handle cls, F &&call, py::handle ends_quietly = py::handle()) {
    try {
        UserScope user;
        return result(call(), py::none());
    } catch (py::error_already_set &e) {
        if (ends_quietly && e.matches(ends_quietly)) return result(py::none(), py::none());
        if (!e.matches(PyExc_Exception)) throw;
        py::object exception = diagnostics::exception_value(e);
        cls.attr("handle_frame_error")(exception);
        return result(py::none(), exception);
    }
}

py::object call_with(py::handle function, py::handle args, py::handle kwargs) {
    py::tuple positional = py::reinterpret_steal<py::tuple>(PySequence_Tuple(args.ptr()));
    if (!positional) throw py::error_already_set();
    PyObject *ret = PyObject_Call(function.ptr(), positional.ptr(), kwargs.ptr());
    if (!ret) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(ret);
}

py::object method_handler(py::object cls, py::object args, py::object kwargs, py::object mementos) {
    py::object function, thread, caller;
    {
        ToolScope tool;
        diagnostics::guard_internal_errors([&] {
            py::object manager = require(core_field("frame_reload_manager"));
            FrameRecordView record = manager.attr("current_frame_record")();
            mark_stale(record);
            py::object node = stamped_function_node(record);
            if (node.is_none()) {
                py::dict data;
                data["Module"] = diagnostics::alias_dotted_name(record.module().fullname());
                diagnostics::log_error("Could not retrieve method from module.", data);
            }
            thread = thread_of(record);
            caller = find_caller_frame();
            require(node);
            function = require(node.attr("get_function")());
            restore(mementos);
        });
    }
    return run_new_code(cls, [&] {
        py::object ret = call_with(function, args, kwargs);
        set_step_stop(thread, caller);
        return ret;
    });
}

py::object function_handler(py::object cls, py::object function, py::object args, py::object kwargs,
                            py::object mementos) {
    py::object thread, caller;
    {
        ToolScope tool;
        diagnostics::guard_internal_errors([&] {
            py::object manager = require(core_field("frame_reload_manager"));
            FrameRecordView record = manager.attr("current_frame_record")();
            thread = thread_of(record);
            caller = find_caller_frame();
            restore(mementos);
        });
    }
    return run_new_code(cls, [&] {
        py::object ret = call_with(function, args, kwargs);
        set_step_stop(thread, caller);
        return ret;
    });
}

// What the module and class handlers share: the record, its globals' file and
// name, the old body marked "Stale", and the module node registered for them.
struct BodyFrame {
    py::object record, frame, path, name, mod;
};

BodyFrame prepare_body(bool write_back) {
    BodyFrame body;
    py::object manager = require(core_field("frame_reload_manager"));
    body.record = manager.attr("current_frame_record")();
    body.frame = FrameRecordView(body.record).frame();
    py::object globals = body.frame.attr("f_globals");
    body.path = globals["__file__"];
    body.name = globals["__name__"];
    mark_stale(body.record);
    if (write_back) utils::locals_to_fast(body.frame);
    py::object location = utils::absolute_path(body.path);
    // By the name's text: a main module's `__name__` is a key that equals only "__main__".
    py::object by_name = core::running_core().attr("module_registry")[location];
    py::str text = py::reinterpret_steal<py::str>(PyObject_Str(body.name.ptr()));
    if (!text) throw py::error_already_set();
    body.mod = by_name[text];
    return body;
}

py::object return_from_module() { return trellic::import("diagnostics.errors").attr("ReturnFromModule"); }

py::object module_handler(py::object cls, py::object mementos) {
    BodyFrame body;
    {
        ToolScope tool;
        diagnostics::guard_internal_errors([&] {
            body = prepare_body(true);
            if (!truthy(body.mod)) {
                py::dict data;
                data["file"] = diagnostics::alias_path(body.path);
                data["fullname"] = diagnostics::alias_dotted_name(body.name);
                diagnostics::log_error("Could not retrieve module.", data);
            }
            require(body.mod);
            restore(mementos);
        });
    }
    // A ReturnFromModule escaping the steps gives an empty result. (A new module
    // body that ends itself through its guard does not get here: the run treats
    // that as the body's normal end.)
    return run_new_code(
        cls,
        [&]() -> py::object {
            py::object mod = body.mod;
            mod.attr("parse_source")();
            py::object spec = body.frame.attr("f_locals")["__spec__"];
            NodeView(mod).set_py_obj(py::module_::import("importlib.util").attr("module_from_spec")(spec));
            mod.attr("run")();
            return NodeView(mod).py_obj();
        },
        return_from_module());
}

// Sets a class body's `__class__` cell once the class exists. The old body
// that a restart resumes stores its own cell for the class statement to fill;
// the methods of the new body hold the cell of the new body, which this fills.
void set_class_cell(py::object self, py::object owner, py::object name) {
    py::object cell = self.attr("cell");
    PyCell_Set(cell.ptr(), owner.ptr());
    py::object dict = owner.attr("__dict__");
    if (truthy(dict.attr("__contains__")(name))) py::delattr(owner, name);
}

py::object class_handler(py::object cls, py::object mementos) {
    BodyFrame body;
    py::object code;
    {
        ToolScope tool;
        diagnostics::guard_internal_errors([&] {
            body = prepare_body(false);
            py::object tree =
                py::module_::import("kavesto.trellic.utils.code").attr("CodeTree")(body.mod.attr("compile_code")());
            py::object qualname = body.frame.attr("f_locals")["__qualname__"];
            py::object symbol = py::none();
            for (auto node : py::dict(tree.attr("all_symbols")).attr("values")()) {
                if (utils::CodeTreeView(node).fullname().equal(qualname)) {
                    symbol = py::reinterpret_borrow<py::object>(node);
                    break;
                }
            }
            require(symbol);
            code = utils::CodeTreeView(symbol).code();
            restore(mementos);
        });
    }
    return run_new_code(cls, [&]() -> py::object {
        py::dict namespace_;
        py::object globals = body.frame.attr("f_globals");
        PyObject *done = PyEval_EvalCode(code.ptr(), globals.ptr(), namespace_.ptr());
        if (!done) throw py::error_already_set();
        Py_DECREF(done);
        if (PyObject *cell = PyDict_GetItemString(namespace_.ptr(), "__classcell__"); cell && PyCell_Check(cell)) {
            py::object setter = reload_module().attr("_ClassCellSetter")();
            setter.attr("cell") = py::reinterpret_borrow<py::object>(cell);
            namespace_["__dm_class_cell__"] = setter;
        }
        return namespace_;
    });
}

}  // namespace

// What every handler returns to its guard.
void define_frame_reload_result(py::module_ &m) {
    py::object any = core::any_type();
    py::object none = py::none();
    PyClass(m, "FrameReloadResult")
        .doc("What a frame-reload handler hands back to its guard: the new code's result, or its error.")
        .field("ret", any, none)
        .field("error", any, none)
        .dataclass(core::record_options());
}

void define_error_breakpoint(py::module_ &m) {
    PyClass(m, "ErrorBreakpoint")
        .doc("Reports new frame code that failed and stops the debugger at the first line of the frame's body.")
        .def_classmethod("handle_frame_error", &handle_frame_error, py::arg("cls"), py::arg("exception"))
        .def_classmethod("add_error_breakpoint", &add_error_breakpoint, py::arg("cls"))
        .build();
}

void define_class_cell_setter(py::module_ &m) {
    def_function(m, "find_caller_frame", &find_caller_frame,
                 "The innermost frame of the calling thread outside the frame-reload module.");
    PyClass(m, "_ClassCellSetter")
        .doc("Fills a restarted class body's own __class__ cell when the class is made.")
        .def("__set_name__", &set_class_cell, py::arg("owner"), py::arg("name"))
        .build();
}

void define_frame_handlers(py::module_ &m) {
    py::object base = m.attr("ErrorBreakpoint");
    auto handler = [&](const char *name, const char *doc, auto &&body, auto... args) {
        PyClass(m, name).base(base).doc(doc).def_staticmethod("__new__", body, py::arg("cls"), args...).build();
    };
    handler("MethodFrameReloadHandler", "Restarts a function or method frame with the live function's new code.",
            &method_handler, py::arg("args"), py::arg("kwargs"), py::arg("mementos"));
    handler("FunctionFrameReloadHandler", "Restarts a function frame by calling the callable it is given.",
            &function_handler, py::arg("py_obj"), py::arg("args"), py::arg("kwargs"), py::arg("mementos"));
    handler("ModuleFrameReloadHandler", "Restarts a module body: the new source runs in a fresh module object.",
            &module_handler, py::arg("mementos"));
    handler("ClassFrameReloadHandler", "Restarts a class body: the new body runs into a fresh namespace.",
            &class_handler, py::arg("mementos"));
}

// The builtins the guards call, published when the module loads.
void publish_guard_builtins(py::module_ &m) {
    py::module_ builtins = py::module_::import("builtins");
    builtins.attr("__function_frame_reload_handler__") = m.attr("FunctionFrameReloadHandler");
    builtins.attr("__method_frame_reload_handler__") = m.attr("MethodFrameReloadHandler");
    builtins.attr("__module_frame_reload_handler__") = m.attr("ModuleFrameReloadHandler");
    builtins.attr("__class_frame_reload_handler__") = m.attr("ClassFrameReloadHandler");
    builtins.attr("__ReturnFromModule__") = trellic::import("diagnostics.errors").attr("ReturnFromModule");
    def_function(m, "guard_sleep", [] { trellic::import("utils.utils").attr("sleep")(0.1); },
                 "Sleeps 0.1 s: a guard parks a failed restart with it.");
    builtins.attr("__dm_sleep__") = m.attr("guard_sleep");
}

}  // namespace trellic::frames

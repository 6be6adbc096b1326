// The frame-reload module. Its parts, in order: the stamp record and the code
// stamper (metadata.cpp), the running-frame record (frame_record.cpp), the guard
// injector (guard_injector.cpp), the UpdateFrame action (update_frame.cpp), the
// handlers' result, the error breakpoint, the handlers and the builtins the guards
// call (handlers.cpp), and last the frame-reload manager (here).
//
// The manager decides which running frames a reload restarts. It keeps a table
// of the guarded frames that the debugger holds suspended on other threads, and
// at each reload turns the innermost of them into UpdateFrame actions, executed
// at once: before the Patcher, module and class bodies of the saved file; after
// it, function frames of the saved file. Only frames suspended at that moment
// are moved: a frame keeps its record while it runs on after a resume, and is
// left alone. A suspended frame the interpreter will not move (its thread is
// stopped in a frame without a guard that it called) is skipped and kept in
// `skipped`, which the reload's report to the user takes.
#include <Python.h>
#include <frameobject.h>
#include <pythread.h>

#include "trellic/core/core_handle.h"
#include "trellic/core/record.h"
#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/frames/frame_reload_manager/index.h"
#include "trellic/frames/frames.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/objects/module_members.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/utils/utils.h"

namespace trellic::frames {

namespace {

using objects::truthy;

// The frame and each outer frame, innermost first.
template <typename F>
void walk_frames(py::handle top, F &&visit) {
    py::object frame = py::reinterpret_borrow<py::object>(top);
    while (!frame.is_none()) {
        if (!visit(frame)) return;
        PyFrameObject *back = PyFrame_GetBack(reinterpret_cast<PyFrameObject *>(frame.ptr()));  // new or NULL
        frame = back ? py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(back)) : py::none();
    }
}

py::dict current_frames() { return py::module_::import("sys").attr("_current_frames")(); }

py::object function_key_class() {
    return py::module_::import("kavesto.trellic.source.source_model").attr("SourceFunction").attr("Key");
}

void snapshot_thread_frames(py::object self) {
    py::dict records = self.attr("frame_records");
    py::dict kept;
    for (auto item : current_frames()) {
        walk_frames(item.second, [&](py::handle frame) {
            if (PyObject *record = PyDict_GetItemWithError(records.ptr(), frame.ptr())) kept[frame] = record;
            else if (PyErr_Occurred()) throw py::error_already_set();
            return true;
        });
    }
    self.attr("frame_records") = kept;
}

// The first module node registered for the file of the code, or None.
py::object first_module_node(py::handle code) {
    py::object location = utils::absolute_path(code.attr("co_filename"));
    // Looked up without adding an empty entry for a file nobody registered.
    py::object by_name =
        core::running_core().attr("module_registry").attr("modules_by_path").attr("get")(location, py::none());
    if (!truthy(by_name)) return py::none();
    for (auto node : by_name.attr("values")()) return py::reinterpret_borrow<py::object>(node);
    return py::none();
}

// Records the guarded frames of the threads that the debugger holds suspended,
// and notes every frame that lies outward of a debugger wait at this moment in
// `suspended_frames`: only those can be moved. A frame restarted by an earlier
// reload keeps its record while it runs on, but once its thread is resumed it
// is not suspended, and no reload may jump it again.
void frames_of_file(py::object self) {
    py::dict records = self.attr("frame_records");
    py::set suspended;
    py::int_ current(PyThread_get_thread_ident());
    py::object is_wait_frame = trellic::import("utils.frame").attr("is_pydevd_wait_frame");
    py::object FrameRecord = reload_module().attr("FrameRecord");
    for (auto item : current_frames()) {
        py::object ident = py::reinterpret_borrow<py::object>(item.first);
        if (ident.equal(current)) continue;
        // Only frames outside the debugger's wait: a thread that is not suspended
        // in the debugger gives none.
        bool waiting = false;
        walk_frames(item.second, [&](py::handle frame) {
            if (!waiting) {
                waiting = truthy(is_wait_frame(frame));
                return true;
            }
            suspended.add(frame);
            if (records.contains(frame)) return true;
            py::object code = frame.attr("f_code");
            if (!is_guarded_code(code)) return true;
            // A guarded body the stamper gave no identity (a class made inside a
            // function) cannot be matched with its new version: it is passed
            // over like code not loaded through the tool.
            if (find_metadata(code).is_none()) return true;
            py::object module = first_module_node(code);
            if (module.is_none()) return true;
            records[frame] = FrameRecord(py::arg("frame_reload_manager") = self, py::arg("py_obj") = frame,
                                         py::arg("last_f_lineno") = frame.attr("f_lineno"),
                                         py::arg("module") = module, py::arg("thread_id") = ident);
            return true;
        });
    }
    self.attr("suspended_frames") = suspended;
}

// Whether the record's frame is held suspended in the debugger right now.
bool is_suspended(py::object self, FrameRecordView record) {
    return py::set(self.attr("suspended_frames")).contains(record.frame());
}

// The suspended frames are the moment's: held no longer than the planning,
// they would keep the frames of resumed threads, and their locals, alive.
void forget_suspended(py::object self) { py::set(self.attr("suspended_frames")).clear(); }

// The frame in which the debugger holds the thread: the first frame outward of
// its wait that the interpreter would let move (the one traced at a "line"
// event), or None.
py::object stopped_frame(py::handle thread_id) {
    py::object top = current_frames().attr("get")(thread_id);
    py::object found = py::none();
    if (top.is_none()) return found;
    py::object is_wait_frame = trellic::import("utils.frame").attr("is_pydevd_wait_frame");
    bool waiting = false;
    walk_frames(top, [&](py::handle frame) {
        if (!waiting) {
            waiting = truthy(is_wait_frame(frame));
            return true;
        }
        if (jump_refusal(frame)) return true;
        found = py::reinterpret_borrow<py::object>(frame);
        return false;
    });
    return found;
}

// A frame that this reload leaves running with the code it has: logged, and
// kept in `skipped` (with the frame its thread is stopped in) for the reload's
// report to the user.
void skip(py::object self, FrameRecordView record, py::handle reason) {
    py::object holder = stopped_frame(record.thread_id());
    py::dict data;
    data["frame_name"] = diagnostics::alias_dotted_name(record.fullname());
    data["reason"] = reason;
    diagnostics::log_info("Frame not restarted", data);
    py::list(self.attr("skipped")).append(py::make_tuple(record, holder));
}

// Whether the interpreter lets the record's frame move now. It refuses a frame
// that is not the one its thread traces: the debugger stopped the thread in a
// frame without a guard that this one called (a generator, a nested function,
// a lambda, a comprehension, library code). Such a frame is skipped.
bool movable(py::object self, FrameRecordView record) {
    const char *refusal = jump_refusal(record.frame());
    if (refusal) skip(self, record, py::str(refusal));
    return refusal == nullptr;
}

// Executes the actions in order and returns those that ran; a frame whose jump
// the interpreter refused is skipped.
py::list execute_all(py::object self, py::handle actions, py::handle done) {
    py::list executed;
    for (auto action : actions) {
        action.attr("execute")(done);
        py::object refused = action.attr("refused");
        if (refused.is_none())
            executed.append(action);
        else
            skip(self, ActionView(action).obj(), refused);
    }
    return executed;
}

void refresh(py::object self) {
    self.attr("snapshot_thread_frames")();
    self.attr("frames_of_file")();
}

bool is_innermost(py::object self, py::object record) {
    py::handle own = FrameRecordView(record).frame();
    for (auto other : py::dict(self.attr("frame_records")).attr("values")()) {
        if (other.is(record)) continue;
        bool caller = false;
        walk_frames(FrameRecordView(other).frame(), [&](py::handle frame) {
            caller = frame.is(own);
            return !caller;
        });
        if (caller) return false;
    }
    return true;
}

py::object update_frame(py::object self, py::object record) {
    return reload_module().attr("UpdateFrame")(
        py::arg("frame_reload_manager") = self, py::arg("obj") = record,
        py::arg("guard_injector") = self.attr("guard_injector"), py::arg("debugger_bridge") = self.attr("debugger_bridge"));
}

// Function frames, after the Patcher. A frame whose function this reload
// updated stops again at its line carried over to the new version; any other
// function frame of the file starts over and stops at the line it stood on.
py::list plan_frame_updates(py::object self, py::object done, py::object mod) {
    py::object function_update = objects::member_class("Function").attr("Update");
    py::dict updates;
    for (auto action : done) {
        if (!objects::is_instance(action, function_update)) continue;
        // The accessors of `p = property(_get)` or `property(lambda self: ...)`
        // have no definition of their own in the source: no frame runs under their name.
        py::object old_source = ActionView(action).obj().source_symbol();
        py::object new_source = ActionView(action).new_().source_symbol();
        if (old_source.is_none() || new_source.is_none()) continue;
        updates[old_source.attr("fullname")] = action;
    }

    py::list planned;
    refresh(self);
    py::object function_key = function_key_class();
    for (auto item : py::list(py::dict(self.attr("frame_records")).attr("values")())) {
        FrameRecordView record(item);
        if (!is_suspended(self, record) || !truthy(self.attr("is_innermost")(record))) continue;
        // Frames of other files keep running: the save changed nothing of theirs.
        if (!mod.is_none() && !record.module().equal(mod)) continue;
        py::object source = record.source_symbol();
        if (!objects::is_instance(source, function_key)) continue;
        if (!movable(self, record)) continue;
        py::object fullname = record.metadata().fullname();
        if (PyObject *found = PyDict_GetItemWithError(updates.ptr(), fullname.ptr())) {
            py::handle update(found);
            record.set_new_source(ActionView(update).new_().source_symbol());
            if (record.old_source().is_none()) record.set_old_source(ActionView(update).obj().source_symbol());
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            record.set_old_source(source);
        }
        planned.append(update_frame(self, record));
    }
    forget_suspended(self);
    return execute_all(self, planned, done);
}

// Module and class bodies of the saved module, before the Patcher: each runs
// again from its start with the file's new source.
py::list collect_frame_updates(py::object self, py::object mod) {
    // The first step of every reload: what an earlier one skipped is old news.
    py::list(self.attr("skipped")).attr("clear")();
    refresh(self);
    py::list collected;
    py::object function_key = function_key_class();
    for (auto item : py::list(py::dict(self.attr("frame_records")).attr("values")())) {
        FrameRecordView record(item);
        if (!is_suspended(self, record) || !truthy(self.attr("is_innermost")(record))) continue;
        if (!record.module().equal(mod)) continue;
        if (objects::is_instance(record.source_symbol(), function_key)) continue;
        if (!movable(self, record)) continue;
        if (record.old_source().is_none()) record.set_old_source(NodeView(mod).source_symbol());
        mod.attr("parse_source")();
        record.set_new_source(NodeView(mod).source_symbol());
        collected.append(update_frame(self, record));
    }
    forget_suspended(self);
    return execute_all(self, collected, py::list());
}

// The record of the nearest recorded frame outward from the caller (for a
// handler, the guarded frame whose guard called it).
py::object current_frame_record(py::object self) {
    py::dict records = self.attr("frame_records");
    PyFrameObject *top = PyEval_GetFrame();  // borrowed
    py::object found = py::none();
    if (top) {
        walk_frames(reinterpret_cast<PyObject *>(top), [&](py::handle frame) {
            if (PyObject *record = PyDict_GetItemWithError(records.ptr(), frame.ptr())) {
                found = py::reinterpret_borrow<py::object>(record);
                return false;
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            return true;
        });
    }
    if (found.is_none()) {
        raise_error(PyExc_RuntimeError, "Cannot retrieve current frame");
    }
    return found;
}

}  // namespace

void define_frame_reload_manager(py::module_ &m) {
    py::object any = core::any_type();
    py::module_ builtins = py::module_::import("builtins");
    PyClass(m, "FrameReloadManager")
        .doc("Finds the running frames a reload restarts and restarts them.")
        .field("core", any)
        .field("debugger_bridge", any)
        .field("guard_injector", any)
        .field("done", any, core::late_factory(builtins.attr("list")))
        .field("frame_records", any, core::late_factory(builtins.attr("dict")))
        .field("suspended_frames", any, core::late_factory(builtins.attr("set")))
        .field("skipped", any, core::late_factory(builtins.attr("list")))
        .def("snapshot_thread_frames", &snapshot_thread_frames)
        .def("frames_of_file", &frames_of_file)
        .def("is_innermost", &is_innermost, py::arg("record"))
        .def("plan_frame_updates", &plan_frame_updates, py::arg("done"), py::arg("mod") = py::none())
        .def("collect_frame_updates", &collect_frame_updates, py::arg("mod"))
        .def("current_frame_record", &current_frame_record)
        .dataclass(core::record_options());

    py::list all;
    for (const char *name : {"FrameReloadManager", "UpdateFrame", "GuardInjector", "CodeStamper"}) all.append(name);
    m.attr("__all__") = all;
}

}  // namespace trellic::frames

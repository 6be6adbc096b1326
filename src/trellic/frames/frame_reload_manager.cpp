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
// it, function frames of the saved file.
#include <Python.h>
#include <frameobject.h>
#include <pythread.h>

#include "trellic/core/core_handle.h"
#include "trellic/core/record.h"
#include "trellic/frames/frames.h"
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

void frames_of_file(py::object self) {
    py::dict records = self.attr("frame_records");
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
            if (records.contains(frame)) return true;
            if (truthy(is_wait_frame(frame))) waiting = true;
            if (!waiting) return true;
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
}

void refresh(py::object self) {
    self.attr("snapshot_thread_frames")();
    self.attr("frames_of_file")();
}

bool is_innermost(py::object self, py::object record) {
    py::handle own = record.attr("py_obj");
    for (auto other : py::dict(self.attr("frame_records")).attr("values")()) {
        if (other.is(record)) continue;
        bool caller = false;
        walk_frames(other.attr("py_obj"), [&](py::handle frame) {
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
    for (auto action : done)
        if (objects::is_instance(action, function_update))
            updates[action.attr("obj").attr("source_symbol").attr("fullname")] = action;

    py::list planned;
    refresh(self);
    py::object function_key = function_key_class();
    for (auto item : py::list(py::dict(self.attr("frame_records")).attr("values")())) {
        py::object record = py::reinterpret_borrow<py::object>(item);
        if (!truthy(self.attr("is_innermost")(record))) continue;
        // Frames of other files keep running: the save changed nothing of theirs.
        if (!mod.is_none() && !py::object(record.attr("module")).equal(mod)) continue;
        py::object source = record.attr("source_symbol");
        if (!objects::is_instance(source, function_key)) continue;
        py::object fullname = record.attr("metadata").attr("fullname");
        if (PyObject *found = PyDict_GetItemWithError(updates.ptr(), fullname.ptr())) {
            py::handle update(found);
            record.attr("new_source") = update.attr("new").attr("source_symbol");
            if (record.attr("old_source").is_none()) record.attr("old_source") = update.attr("obj").attr("source_symbol");
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            record.attr("old_source") = source;
        }
        planned.append(update_frame(self, record));
    }
    for (auto action : planned) action.attr("execute")(done);
    return planned;
}

// Module and class bodies of the saved module, before the Patcher: each runs
// again from its start with the file's new source.
py::list collect_frame_updates(py::object self, py::object mod) {
    refresh(self);
    py::list collected;
    py::object function_key = function_key_class();
    for (auto item : py::list(py::dict(self.attr("frame_records")).attr("values")())) {
        py::object record = py::reinterpret_borrow<py::object>(item);
        if (!truthy(self.attr("is_innermost")(record))) continue;
        if (!py::object(record.attr("module")).equal(mod)) continue;
        if (objects::is_instance(record.attr("source_symbol"), function_key)) continue;
        if (record.attr("old_source").is_none()) record.attr("old_source") = mod.attr("source_symbol");
        mod.attr("parse_source")();
        record.attr("new_source") = mod.attr("source_symbol");
        collected.append(update_frame(self, record));
    }
    for (auto action : collected) action.attr("execute")(py::list());
    return collected;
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
        PyErr_SetString(PyExc_RuntimeError, "Cannot retrieve current frame");
        throw py::error_already_set();
    }
    return found;
}

}  // namespace

TRELLIC_SUBMODULE("frames.frame_reload_manager", m) {
    m.attr("__doc__") = "Frame reloading: guard injection, code stamps, running frames and their restart.";
}

TRELLIC_SUBMODULE_PART("frames.frame_reload_manager", 90, m) {
    py::object any = core::any_type();
    py::module_ builtins = py::module_::import("builtins");
    PyClass(m, "FrameReloadManager")
        .doc("Finds the running frames a reload restarts and restarts them.")
        .field("core", any)
        .field("debugger_bridge", any)
        .field("guard_injector", any)
        .field("done", any, core::late_factory(builtins.attr("list")))
        .field("frame_records", any, core::late_factory(builtins.attr("dict")))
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

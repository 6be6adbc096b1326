// What a reload leaves running with the code it had, told to the user after the
// reload's action lines.
//
// A running frame keeps the code object it started with: an update puts the new
// code on the function, and the next call runs it, but a call under way runs
// on with the old code until it returns. Only a frame that the debugger holds
// suspended is restarted (the frame-reload manager), and not even every one of
// those. So after each reload, for each function whose text the save changed,
// the frames that run its old code (or code nested in it) are named: frames on
// any thread's stack but the reloading one, and coroutines of asyncio tasks
// waiting on an await, which are on no stack. The suspended frames that the
// manager had to leave alone are named with the frame their thread is stopped
// in. Frames a restart took over (an old frame waiting for its new code) are
// not named.
//
// This runs at every reload, with or without the debugger, and walks only the
// threads' stacks and the tasks, and only when a function's text changed.
#include <Python.h>
#include <frameobject.h>
#include <pythread.h>

#include <string>
#include <vector>

#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/handled_exception.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/frames/frames.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/objects/module_members.h"
#include "trellic/submodules.h"
#include "trellic/utils/error_output.h"

namespace trellic::frames {

namespace py = pybind11;

namespace {

using objects::is_instance;
using objects::text_of;
using objects::truthy;

// The old code of each function whose text the journal's actions changed, and
// every code object nested in it, mapped to the function's full name.
py::dict old_code_by_function(py::handle journal) {
    py::dict codes;
    py::object function = objects::member_class("Function");
    py::object update = function.attr("Update"), deep_update = function.attr("DeepUpdate");
    py::object nested = trellic::import("utils.code").attr("iter_nested_code");
    for (auto action : journal) {
        py::object old_code = py::none();
        NodeView obj = ActionView(action).obj();
        if (is_instance(action, update)) {
            // An update for a function that only moved runs the same statements.
            if (!truthy(obj.attr("is_changed")(ActionView(action).new_()))) continue;
            // What the update wrote over (a kind that patches other attributes
            // keeps no code of its own here).
            py::object saved = py::getattr(action, "saved_values", py::none());
            if (!PyDict_Check(saved.ptr())) continue;
            old_code = saved.attr("get")("__code__");
        } else if (is_instance(action, deep_update)) {
            old_code = py::getattr(obj.py_obj(), "__code__", py::none());
        } else {
            continue;
        }
        if (!PyCode_Check(old_code.ptr())) continue;
        // Code nested in the function is named by its qualified name under the
        // function's module or class: "m.start.<locals>.pump".
        std::string name = text_of(obj.fullname());
        std::string own = text_of(old_code.attr("co_qualname"));
        bool suffix = name.size() > own.size() && name.compare(name.size() - own.size(), own.size(), own) == 0;
        std::string prefix = suffix ? name.substr(0, name.size() - own.size()) : "";
        for (auto code : nested(old_code)) {
            codes[code] = py::str(code.is(old_code) || !suffix ? name : prefix + text_of(code.attr("co_qualname")));
        }
    }
    return codes;
}

struct Kept {
    py::object name;                 // the function's full name
    std::vector<std::string> where;  // "thread T, line N" for each frame
};

class Finder {
public:
    Finder(py::dict codes, py::set excluded) : codes_(std::move(codes)), excluded_(std::move(excluded)) {}

    void visit(py::handle frame, const std::string &runner) {
        if (seen_.contains(frame)) return;
        seen_.add(frame);
        if (excluded_.contains(frame)) return;
        PyObject *name = PyDict_GetItemWithError(codes_.ptr(), frame.attr("f_code").ptr());  // borrowed
        if (!name) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;
        }
        std::string where = runner + ", line " + text_of(frame.attr("f_lineno"));
        for (Kept &kept : found_) {
            if (kept.name.equal(py::handle(name))) {
                kept.where.push_back(where);
                return;
            }
        }
        found_.push_back({py::reinterpret_borrow<py::object>(name), {where}});
    }

    const std::vector<Kept> &found() const { return found_; }

private:
    py::dict codes_;
    py::set excluded_;
    py::set seen_;
    std::vector<Kept> found_;
};

void walk_threads(Finder &finder) {
    py::dict names;
    for (auto thread : py::module_::import("threading").attr("enumerate")())
        names[thread.attr("ident")] = thread.attr("name");
    py::int_ current(PyThread_get_thread_ident());
    py::dict frames = py::module_::import("sys").attr("_current_frames")();
    for (auto item : frames) {
        if (py::reinterpret_borrow<py::object>(item.first).equal(current)) continue;
        py::object name = names.attr("get")(item.first, item.first);
        std::string runner = "thread " + text_of(name);
        py::object frame = py::reinterpret_borrow<py::object>(item.second);
        while (!frame.is_none()) {
            finder.visit(frame, runner);
            frame = frame.attr("f_back");
        }
    }
}

// The frame of a coroutine or generator, and what it waits on.
py::object waiting_frame(py::handle awaitable, py::object &next) {
    for (const char *prefix : {"cr_", "gi_", "ag_"}) {
        std::string frame_name = std::string(prefix) + "frame";
        if (!has_attr(awaitable, frame_name.c_str())) continue;
        std::string next_name = std::string(prefix) + (std::string(prefix) == "gi_" ? "yieldfrom" : "await");
        next = py::getattr(awaitable, next_name.c_str(), py::none());
        return awaitable.attr(frame_name.c_str());
    }
    next = py::none();
    return py::none();
}

// The tasks of every event loop, when the program uses asyncio: a task's
// coroutine that waits on an await is on no thread's stack.
void walk_tasks(Finder &finder) {
    py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains("asyncio.tasks")) return;
    py::object all_tasks = py::getattr(modules["asyncio.tasks"], "_all_tasks", py::none());
    if (all_tasks.is_none()) return;
    py::list tasks;
    // The loops add and drop tasks while the set is walked.
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            tasks = py::list(all_tasks);
            break;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_RuntimeError)) throw;
        }
    }
    for (auto task : tasks) {
        std::string runner = "task " + text_of(task.attr("get_name")());
        py::object awaitable = task.attr("get_coro")();
        for (int depth = 0; depth < 256 && !awaitable.is_none(); ++depth) {
            py::object next;
            py::object frame = waiting_frame(awaitable, next);
            if (!frame.is_none()) finder.visit(frame, runner);
            awaitable = next;
        }
    }
}

std::string joined(const std::vector<std::string> &parts) {
    std::string out;
    for (const std::string &part : parts) out += (out.empty() ? "" : "; ") + part;
    return out;
}

void tell(const std::string &text, py::dict data) {
    utils::print_line(py::str(text));
    diagnostics::log_info(py::str(text.substr(0, text.find(':'))), data);
}

// The suspended frames that the frame-reload manager left alone in this reload.
void tell_skipped(py::handle manager) {
    py::list skipped = manager.attr("skipped");
    for (auto entry : py::list(skipped)) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
        FrameRecordView record(pair[0]);
        py::object holder = pair[1];
        std::string text = "Frame not restarted, it keeps its old code until it returns: " +
                           text_of(record.fullname());
        py::dict data;
        data["frame_name"] = diagnostics::alias_dotted_name(record.fullname());
        if (!holder.is_none() && !holder.is(record.frame())) {
            py::object code = holder.attr("f_code");
            py::object file = py::module_::import("os.path").attr("basename")(code.attr("co_filename"));
            text += " (its thread is stopped in " + text_of(code.attr("co_name")) + ", " + text_of(file) +
                    " line " + text_of(holder.attr("f_lineno")) + ", which can't be restarted)";
            data["stopped_in"] = diagnostics::alias_name(code.attr("co_name"));
        }
        tell(text, data);
    }
    skipped.attr("clear")();
}

void tell_kept_frames(py::object journal, py::object manager) {
    py::set excluded;
    if (!manager.is_none()) {
        for (FrameRecordView record : py::dict(manager.attr("frame_records")).attr("values")())
            if (truthy(record.restarted())) excluded.add(record.frame());
        for (auto entry : py::list(manager.attr("skipped")))
            excluded.add(FrameRecordView(py::reinterpret_borrow<py::tuple>(entry)[0]).frame());
        tell_skipped(manager);
    }
    py::dict codes = old_code_by_function(journal);
    if (py::len(codes) == 0) return;
    Finder finder(codes, excluded);
    walk_threads(finder);
    walk_tasks(finder);
    for (const Kept &kept : finder.found()) {
        py::dict data;
        data["function"] = diagnostics::alias_dotted_name(kept.name);
        data["frames"] = py::int_(kept.where.size());
        tell("Running frame keeps its old code until it returns: " + text_of(kept.name) + " (" + joined(kept.where) +
                 ")",
             data);
    }
}

// The report only tells what a reload that has applied did: a fault of its own
// is logged, and the reload stays applied.
void report_kept_frames(py::object journal, py::object manager) {
    try {
        tell_kept_frames(journal, manager);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        diagnostics::HandlingException handling(diagnostics::exception_value(e));
        diagnostics::log_error("Couldn't report the running frames", py::none(), true);
    }
}

}  // namespace

TRELLIC_SUBMODULE("frames.running_code", m) {
    m.attr("__doc__") = "What a reload leaves running with the code it had: the frames of changed functions.";
    def_function(
        m, "report_kept_frames", &report_kept_frames, py::arg("journal"), py::arg("frame_reload_manager") = py::none(),
        "Tells the user which frames of the reload's changed functions keep their old code until they return.");
}

}  // namespace trellic::frames

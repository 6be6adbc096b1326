// `UpdateFrame`: the action that restarts one running frame with new code.
//
// The frame's thread is held suspended by the debugger. Executing the action
// works out where the block is to stop again (the frame's line, carried over to
// the new version of the block when there is one), sends the frame back to its
// guard with the mode "Restart", and has the debugger bridge let the thread run
// on to that line: the guard hands the block to its frame-reload handler, which
// runs the new code in the frame's place.
//
// A frame whose jump the interpreter refuses is left where it is: the action
// keeps the refusal in `refused` and stays out of the journal. Nothing undoes a
// restart: once the thread has run into its handler there is no earlier state
// to go back to, so `revert` is the base's and does nothing.
#include <Python.h>

#include "trellic/core/record.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/frames/frame_reload_manager/index.h"
#include "trellic/frames/frames.h"
#include "trellic/objects/base.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::frames {

namespace {

// The line at which the restarted block is to stop: the recorded line, carried
// over to the new version of the block when the record has one.
py::object target_line(FrameRecordView record) {
    py::object old_source = record.old_source();
    py::object new_source = record.new_source();
    py::object line = record.last_f_lineno();
    if (new_source.is_none()) return line;
    return py::module_::import("kavesto.trellic.source.source_model")
        .attr("translate_line")(old_source.attr("info"), new_source.attr("info"), line);
}

void execute(py::object self, py::object done) {
    diagnostics::log_info("Executing UpdateFrame");
    FrameRecordView record = ActionView(self).obj();
    if (record.old_source().is_none()) objects::raise_assertion();
    py::object line = target_line(record);
    // A jump the interpreter refuses leaves the frame as it was, and the action
    // out of the journal, with the refusal in `refused`: the frame runs on.
    try {
        self.attr("guard_injector").attr("jump_to_handler")(record);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        self.attr("refused") = e.value();
        return;
    }
    self.attr("journal")(done);
    record.set_restarted(py::bool_(true));
    self.attr("debugger_bridge")
        .attr("run_and_break_in_line")(py::arg("line") = line, py::arg("thread_id") = record.thread_id(),
                                       py::arg("node") = record.old_source());
}

}  // namespace

void define_update_frame(py::module_ &m) {
    py::object any = core::any_type();
    py::dict options = core::record_options();
    PyClass(m, "UpdateFrame")
        .base(objects::base_class("Action"))
        .doc("Restarts a frame the debugger holds suspended: back to its guard, then on to its line in the new code.")
        .attr("name", py::str("Update"))
        .field("frame_reload_manager", any)
        .field("guard_injector", any)
        .field("debugger_bridge", any)
        .field("obj", any)
        .field("refused", any, core::late_field(py::none()))
        .def("execute", &execute, py::arg("done"))
        .def("to_public",
             [](py::object self) { return self.attr("public_kwargs")(objects::public_class("UpdateFrame")); })
        .dataclass(options);
}

}  // namespace trellic::frames

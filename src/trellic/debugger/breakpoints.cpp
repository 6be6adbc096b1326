// Breakpoint management and running a suspended thread on to a line.
//
// The bridge names every breakpoint by its file and line and hands pydevd the
// same command texts an IDE sends: a set command of tab-separated fields, and a
// remove command that names the breakpoint by its id. pydevd reads the set
// command in one of two layouts, chosen by the IDE when it connects: without ids
// (the id is the line) or with ids first. The bridge writes the layout pydevd
// expects; its own breakpoints then carry the negative line as their id, which
// no IDE uses, so they never take the place of one of the user's. A removal
// sends the id that the breakpoint in the table carries.
//
// `run_and_break_in_line` lets a suspended thread run on and stop again at a
// line: it sets a temporary breakpoint (unless one of the user's breakpoints
// already lies between the block's first line and the target), resumes the
// thread, polls the breakpoint's hit count and removes it again. A thread whose
// restarted code fails ends the wait early through `wait_until_released`.
#include <string>
#include <vector>

#include "trellic/debugger/bridge.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/interop/interop.h"
#include "trellic/tool_scope.h"
#include "trellic/utils/error_output.h"
#include "trellic/utils/utils.h"

namespace trellic::debugger {

namespace {

constexpr double kWaitLimit = 5.0;
constexpr double kPollStep = 0.1;
constexpr double kReleaseStep = 0.01;

std::string text(py::handle value) { return py::str(value); }

// pydevd turns these markers back into new lines and tabs in a breakpoint's
// condition and expression; raw ones would break the command's fields.
std::string escaped(py::handle value) {
    std::string out;
    for (char c : text(value)) {
        if (c == '\n')
            out += "@_@NEW_LINE_CHAR@_@";
        else if (c == '\t')
            out += "@_@TAB_CHAR@_@";
        else
            out += c;
    }
    return out;
}

std::string joined(const std::vector<std::string> &fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += '\t';
        out += fields[i];
    }
    return out;
}

bool sets_breakpoints_with_id(py::handle debugger) {
    return !debugger.is_none() && truthy(py::getattr(debugger, "_set_breakpoints_with_id", py::bool_(false)));
}

std::string set_text(py::handle debugger, py::handle record) {
    std::string path = text(record.attr("path")), line = text(record.attr("line"));
    std::string func_name = text(record.attr("func_name")), policy = text(record.attr("suspend_policy"));
    std::string condition = escaped(record.attr("condition")), expression = escaped(record.attr("expression"));
    if (!sets_breakpoints_with_id(debugger))
        return joined({"python-line", path, line, func_name, policy, condition, expression});
    std::string id = "-" + line;
    return joined({id, "python-line", path, line, func_name, condition, expression, text(record.attr("hit_condition")),
                   text(record.attr("is_logpoint")), policy});
}

// Runs one command through pydevd's command processor as the tool's work: what
// pydevd writes to stderr meanwhile is the tool's and is not shown.
void send_command(py::handle debugger, const char *command, const std::string &command_text) {
    py::object cmd_id = import_from("_pydevd_bundle.pydevd_comm_constants", command);
    py::object process = import_from("_pydevd_bundle.pydevd_process_net_command", "process_net_command");
    ToolScope tool;
    utils::StderrProxyScope proxy;
    process(debugger, py::arg("cmd_id") = cmd_id, py::arg("seq") = "", py::arg("text") = command_text);
}

py::object not_found_error() { return bridge_module().attr("BreakpointNotFoundError"); }

// --- The table as records ---------------------------------------------------------------

py::object copy_breakpoints(py::object self) { return debugger_of(self).attr("breakpoints").attr("copy")(); }

py::list get_breakpoints(py::object self) {
    py::object BreakpointInfo = bridge_module().attr("BreakpointInfo");
    py::list records;
    for (auto item : py::list(debugger_of(self).attr("breakpoints").attr("items")())) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
        py::object path = Path(entry[0]);
        for (auto bp : py::list(entry[1].attr("values")())) {
            records.append(BreakpointInfo(path, bp.attr("line"), bp.attr("func_name"),
                                          py::arg("condition") = bp.attr("condition"),
                                          py::arg("expression") = bp.attr("expression"),
                                          py::arg("hit_condition") = bp.attr("hit_condition"),
                                          py::arg("is_logpoint") = bp.attr("is_logpoint"),
                                          py::arg("suspend_policy") = bp.attr("suspend_policy")));
        }
    }
    return records;
}

void set_breakpoint(py::object self, py::object record) {
    py::object debugger = debugger_of(self);
    send_command(debugger, "CMD_SET_BREAK", set_text(debugger, record));
    py::object bp = record.attr("find_line_breakpoint")(debugger);
    bp.attr("hit_condition") = record.attr("hit_condition");
    bp.attr("condition") = record.attr("condition");
}

void remove_breakpoint(py::object self, py::object record) {
    py::list records = self.attr("get_breakpoints")();
    if (!records.contains(record)) return;
    py::object debugger = debugger_of(self);
    // The id under which the table's breakpoint was added: its line, unless the
    // IDE gives ids.
    py::object id = record.attr("line");
    try {
        py::object bp = record.attr("find_line_breakpoint")(debugger);
        id = py::getattr(bp, "breakpoint_id", id);
    } catch (py::error_already_set &e) {
        if (!e.matches(not_found_error())) throw;
        return;  // gone meanwhile
    }
    send_command(debugger, "CMD_REMOVE_BREAK", joined({"python-line", text(record.attr("path")), text(id)}));
}

py::list remove_all_breakpoints(py::object self) {
    py::list removed;
    py::list records = self.attr("get_breakpoints")();
    while (records.size() > 0) {
        py::object first = records[0];
        removed.append(first);
        self.attr("remove_breakpoint")(first);
        py::list left = self.attr("get_breakpoints")();
        // A removal that takes nothing away would repeat for ever.
        if (left.size() >= records.size()) {
            std::string message = "Can't remove breakpoint (file:" + text(first.attr("path")) +
                                  ", line:" + text(first.attr("line")) + ")";
            raise_error(PyExc_RuntimeError, message);
        }
        records = left;
    }
    return removed;
}

void reset_breakpoints(py::object self, py::object records) {
    for (auto record : records) self.attr("set_breakpoint")(record);
}

// --- Run and break in line ----------------------------------------------------------------

void wait_for_breakpoint_hit(py::object self, py::object record) {
    self.attr("breakpoint_hit") = false;
    self.attr("waiting_for_hit") = true;
    auto idle = [&] {
        self.attr("waiting_for_hit") = false;
        self.attr("breakpoint_hit") = false;
    };
    {
        // A later release must not wait for a wait that has ended.
        ScopeExit cleanup([&] { idle(); });
        // A count of polls, not a clock.
        double elapsed = 0.0;
        while (elapsed < kWaitLimit && !truthy(self.attr("breakpoint_hit"))) {
            py::object bp;
            try {
                bp = record.attr("find_line_breakpoint")(debugger_of(self));
            } catch (py::error_already_set &e) {
                if (!e.matches(not_found_error())) throw;
                elapsed += kPollStep;
                continue;
            }
            if (!truthy(bp) || truthy(bp.attr("_hit_count"))) break;
            elapsed += kPollStep;
            utils::sleep(py::float_(kPollStep));
        }
    }
}

void wait_until_released(py::object self) {
    if (!truthy(self.attr("waiting_for_hit"))) return;
    self.attr("breakpoint_hit") = true;
    while (truthy(self.attr("waiting_for_hit"))) utils::sleep(py::float_(kReleaseStep));
}

// The file of a block's source node: its module's `location` (or `path`, as the
// working source module names it); a key of the source tree, which has no
// module, takes the path of the module key at its root.
py::object block_file(py::handle node) {
    py::object module = py::getattr(node, "module", py::none());
    if (!module.is_none()) {
        for (const char *name : {"location", "path"})
            if (has_attr(module, name)) return module.attr(name);
    }
    py::object root = py::reinterpret_borrow<py::object>(node);
    for (py::object parent = py::getattr(root, "parent", py::none()); !parent.is_none();
         parent = py::getattr(root, "parent", py::none()))
        root = parent;
    return root.attr("path");
}

void run_and_break_in_line(py::object self, py::object line, py::object thread_id, py::object node) {
    py::object start_line = node.attr("info").attr("start_line");
    py::object location = block_file(node);
    bool in_reach = false;
    for (auto record : py::list(self.attr("get_breakpoints")())) {
        py::object at = record.attr("line");
        if (!(line >= at) || !(at >= start_line)) continue;
        if (same_file(utils::absolute_path(record.attr("path")), location)) {
            in_reach = true;
            break;
        }
    }
    py::dict data;
    data["line"] = line;
    data["thread_id"] = thread_id;
    diagnostics::log_info("Run and break in line", data);
    py::object temporary = bridge_module().attr("BreakpointInfo")(
        location, line, node.attr("name"), py::arg("condition") = "True", py::arg("expression") = "",
        py::arg("hit_condition") = "True");
    if (in_reach) {
        self.attr("resume_thread")(thread_id);
        return;
    }
    self.attr("set_breakpoint")(temporary);
    try {
        self.attr("resume_thread")(thread_id);
        self.attr("wait_for_breakpoint_hit")(temporary);
    } catch (py::error_already_set &) {
        // The temporary breakpoint must not stay behind to stop the program later.
        try {
            self.attr("remove_breakpoint")(temporary);
        } catch (py::error_already_set &cleanup) {
            cleanup.discard_as_unraisable("removing the temporary breakpoint");
        }
        throw;
    }
    self.attr("remove_breakpoint")(temporary);
}

}  // namespace

void add_breakpoint_methods(PyClass &cls) {
    cls.def("copy_breakpoints", &copy_breakpoints)
        .def("get_breakpoints", &get_breakpoints)
        .def("remove_all_breakpoints", &remove_all_breakpoints)
        .def("set_breakpoint", &set_breakpoint, py::arg("breakpoint"))
        .def("remove_breakpoint", &remove_breakpoint, py::arg("breakpoint"))
        .def("reset_breakpoints", &reset_breakpoints, py::arg("breakpoints"))
        .def("wait_for_breakpoint_hit", &wait_for_breakpoint_hit, py::arg("breakpoint"))
        .def("wait_until_released", &wait_until_released)
        .def("run_and_break_in_line", &run_and_break_in_line, py::arg("line"), py::arg("thread_id"),
             py::arg("node"));
}

}  // namespace trellic::debugger

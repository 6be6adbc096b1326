// The thread-stack view that pydevd sends to the IDE, without the tool's frames.
//
// pydevd builds the frame elements of a thread's stack with
// `NetCommandFactory.make_thread_stack_str(py_db, frames_list)`, given the
// frames of the thread innermost first. The filtered version writes the same
// elements as pydevd for the frames the user wrote, and leaves out:
//   - pydevd's own frames (unless one holds a SyntaxError that pydevd reports
//     there);
//   - callers that are the tool's (under the outer package's directory), old
//     frames being restarted by a frame reload (their mode local is set), the
//     tool's methods that hold pydevd, the import machinery's bootstrap, frames
//     at their first line and `_call_with_frames_removed`;
//   - everything above the module body that ends the user's stack (the main
//     module's body, or the body of a module being imported).
// The innermost frame is always shown. When pydevd stops at an exception with a
// cause or context, the frames of those exceptions follow under the same rules.
// A failure during the walk prints its traceback and answers the elements
// written so far.
#include <Python.h>

#include <string>
#include <vector>

#include "trellic/build_config.h"
#include "trellic/debugger/bridge.h"
#include "trellic/diagnostics/handled_exception.h"
#include "trellic/submodules.h"
#include "trellic/utils/utils.h"

namespace trellic::debugger {

namespace {

// The directory of the outer package, as path parts.
std::vector<std::string> tool_dir_parts() {
    std::string file = py::str(py::module_::import("kavesto").attr("__file__"));
    std::vector<std::string> parts = utils::path_parts(file);
    if (parts.size() > 1) parts.pop_back();
    return parts;
}

struct Filter {
    std::string mode_var;
    std::vector<std::string> tool_dir = tool_dir_parts();

    bool is_hidden(py::handle frame) const {
        py::object code = frame.attr("f_code");
        if (utils::is_parent_of(tool_dir, utils::path_parts(py::str(code.attr("co_filename"))))) return true;
        py::object locals = frame.attr("f_locals");
        if (truthy(locals.attr("get")(mode_var))) return true;
        if (locals.contains("pydevd")) return true;
        py::object file = frame.attr("f_globals").attr("get")("__file__");
        if (truthy(file) && std::string(py::str(file)).find("_bootstrap.py") != std::string::npos) return true;
        if (py::object(frame.attr("f_lineno")).equal(py::int_(1))) return true;
        return py::object(code.attr("co_name")).equal(py::str("_call_with_frames_removed"));
    }
};

bool is_module_body(py::handle frame) { return py::object(frame.attr("f_code").attr("co_name")).equal(py::str("<module>")); }

// The walk stops after the outermost frame and after a module body that a
// function (the tool's loader, the import machinery) runs.
bool is_stack_end(const py::list &frames, size_t at) {
    if (at + 1 >= frames.size()) return true;
    return is_module_body(frames[at]) && !is_module_body(frames[at + 1]);
}

// A pydevd frame is shown only where pydevd reports a syntax error of the
// user's file.
bool shows_debugger_frame(py::handle frame) {
    py::object exception = frame.attr("f_locals").attr("get")("__exception__");
    if (!truthy(exception)) return false;
    return py::object(exception[py::int_(0)]).is(py::reinterpret_borrow<py::object>(PyExc_SyntaxError));
}

// pydevd's names for one stack view, looked up anew for each.
struct PydevdNames {
    py::object file_utils = py::module_::import("pydevd_file_utils");
    py::object abs_path_of = file_utils.attr("get_abs_path_real_path_and_base_from_frame");
    py::object map_file_to_client = file_utils.attr("map_file_to_client");
    py::object make_valid_xml_value = import_from("_pydevd_bundle.pydevd_xml", "make_valid_xml_value");
    py::object quote = import_from("_pydevd_bundle.pydevd_utils", "quote_smart");
    py::object kind_of = import_from("_pydevd_bundle.pydevd_dont_trace_files", "DONT_TRACE").attr("get");
    py::object pydev_file = import_from("_pydevd_bundle.pydevd_dont_trace_files", "PYDEV_FILE");
};

// Appends the elements of one list of frames (innermost first). A list of the
// frames of a chained exception names its frames after the exception, as pydevd
// does.
void walk(const Filter &filter, const PydevdNames &names, py::object py_db, py::object frames_list,
          const std::string &prefix, py::list &pieces) {
    py::object line_by_frame = py::getattr(frames_list, "frame_id_to_lineno", py::none());
    if (line_by_frame.is_none()) line_by_frame = py::dict();
    py::object source_mapping = py::getattr(py_db, "source_mapping", py::none());
    py::list frames(frames_list);
    size_t at = 0;
    while (at < frames.size()) {
        py::object frame = frames[at];
        py::object code = frame.attr("f_code");
        if (code.is_none() || py::object(code.attr("co_name")).is_none()) break;
        py::object frame_id = py::int_(reinterpret_cast<uintptr_t>(frame.ptr()));
        py::tuple paths = names.abs_path_of(frame);
        if (names.kind_of(paths[2]).equal(names.pydev_file) && !shows_debugger_frame(frame)) {
            ++at;
            continue;
        }
        py::object file = paths[0];
        py::object line = line_by_frame.attr("get")(frame_id, frame.attr("f_lineno"));
        if (!source_mapping.is_none()) {
            py::tuple mapped = source_mapping.attr("map_to_client")(file, line);
            file = mapped[0];
            line = mapped[1];
        }
        file = py::tuple(names.map_file_to_client(file))[0];
        py::object name = names.make_valid_xml_value(py::str(prefix) + py::str(code.attr("co_name")));
        pieces.append(py::str("<frame id=\"{}\" name=\"{}\" ").format(frame_id, name));
        // The IDE reads the file attribute URL-quoted, as pydevd writes it.
        py::object quoted = names.quote(names.make_valid_xml_value(file), "/>_= \t");
        pieces.append(py::str("file=\"{}\" line=\"{}\">").format(quoted, line));
        pieces.append(py::str("</frame>"));
        if (is_stack_end(frames, at)) break;
        ++at;
        while (at < frames.size() && filter.is_hidden(frames[at])) ++at;
    }
}

py::str filtered_stack(const Filter &filter, py::object py_db, py::object frames_list) {
    PydevdNames names;
    py::object traceback = py::module_::import("traceback");
    py::list pieces;
    if (frames_list.is_none()) return py::str("");
    try {
        walk(filter, names, py_db, frames_list, "", pieces);
        py::object chained = py::getattr(frames_list, "chained_frames_list", py::none());
        while (!chained.is_none() && py::len(chained) > 0) {
            std::string prefix = "[Chained Exc: " + std::string(py::str(chained.attr("exc_desc"))) + "] ";
            walk(filter, names, py_db, chained, prefix, pieces);
            chained = py::getattr(chained, "chained_frames_list", py::none());
        }
    } catch (py::error_already_set &e) {
        py::object exc = diagnostics::exception_value(e);
        if (!diagnostics::is_ordinary_exception(exc)) throw;
        diagnostics::HandlingException handling(exc);
        traceback.attr("print_exc")();
    }
    return py::str("").attr("join")(pieces);
}

void patch_stack_view(py::object self) {
    py::object GuardInjector = trellic::import("frames.frame_reload_manager").attr("GuardInjector");
    if (truthy(trellic::build_settings().attr("debug"))) return;
    py::object factory_module = py::module_::import("_pydevd_bundle.pydevd_net_command_factory_xml");
    py::object NetCommandFactory = factory_module.attr("NetCommandFactory");
    Filter filter;
    filter.mode_var = py::str(py::getattr(GuardInjector, "MODE_VAR", py::str("__dm_mode__")));
    py::object previous = NetCommandFactory.attr("__dict__").attr("get")("make_thread_stack_str");
    py::cpp_function replacement(
        [filter](py::object, py::object py_db, py::object frames_list) {
            return filtered_stack(filter, py_db, frames_list);
        },
        py::name("make_thread_stack_str"), py::is_method(NetCommandFactory), py::arg("py_db"),
        py::arg("frames_list"));
    py::setattr(NetCommandFactory, "make_thread_stack_str", replacement);
    record_patch(self, NetCommandFactory, "make_thread_stack_str", previous, replacement);
}

}  // namespace

void add_stack_view_methods(PyClass &cls) { cls.def("patch_stack_view", &patch_stack_view); }

}  // namespace trellic::debugger

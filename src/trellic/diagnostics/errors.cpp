// Exception types, error handlers and guards.
//
// Three guards give failures a fixed treatment:
// - `guard_internal_errors` around the tool's own work: an Exception is
//   reported, logged and shown as the internal-error text, then leaves as
//   HandledError (or ends the process when critical);
// - `guard_user_code` around the user's code that the tool runs: the user sees
//   the traceback of their own code in red, and the failure leaves as
//   UserCodeError; the tool's own errors (ToolError) pass unchanged;
// - `guard_all_errors` around the user's configuration and hooks: as
//   guard_user_code, then the guard text, and the error ends there (or the
//   process ends, when critical).
// Exceptions outside Exception (UserCodeError, KeyboardInterrupt, SystemExit)
// pass every guard unchanged.
#include "trellic/diagnostics/errors.h"

#include "trellic/build_config.h"
#include "trellic/diagnostics/crash_reports.h"
#include "trellic/diagnostics/handled_exception.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/utils/error_output.h"
#include "trellic/utils/utils.h"

namespace trellic::diagnostics {

namespace {

py::module_ errors_module() { return trellic::import("diagnostics.errors"); }
py::object constant(const char *name) { return trellic::import("app_constants").attr(name); }

bool is_instance(py::handle exc, const char *type) {
    return PyObject_IsInstance(exc.ptr(), error_type(type).ptr()) == 1;
}

// Raises `type(argument)` with `context` as its context.
[[noreturn]] void raise_wrapping(const char *type, py::handle argument, py::handle context) {
    py::object error = error_type(type)(argument);
    PyException_SetContext(error.ptr(), py::reinterpret_borrow<py::object>(context).release().ptr());
    raise_instance(error);
}

// What a guard does with a caught exception: let it pass unchanged, end it
// there, or (by raising) replace it.
enum class Outcome { Pass, Suppress };

Outcome internal_guard(py::handle exc, bool critical, py::handle on_error) {
    if (!is_ordinary_exception(exc)) return Outcome::Pass;
    HandlingException handling(exc);
    int call = PyObject_IsTrue(on_error.ptr());
    if (call < 0) throw py::error_already_set();
    if (call) on_error();
    handle_internal_error(exc, critical);
    raise_wrapping("HandledError", exc, exc);
}

thread_local int quiet_user_errors = 0;

Outcome user_guard(py::handle exc) {
    if (!is_ordinary_exception(exc) || is_instance(exc, "ToolError")) return Outcome::Pass;
    HandlingException handling(exc);
    app_log().attr("info")("User Error");
    if (quiet_user_errors == 0) format_user_exception(exc);
    raise_wrapping("UserCodeError", exc, exc);
}

Outcome all_guard(py::handle exc, bool critical) {
    py::object user_error;
    try {
        if (user_guard(exc) == Outcome::Pass) {
            if (!is_instance(exc, "UserCodeError")) return Outcome::Pass;
            user_error = py::reinterpret_borrow<py::object>(exc);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(error_type("UserCodeError"))) throw;
        user_error = exception_value(e);
    }
    HandlingException handling(user_error);
    app_log().attr("message")(constant("GUARD_ERROR_TEXT"), py::arg("print_error") = true);
    if (critical) trellic::import("utils.utils").attr("exit_process")(1);
    return Outcome::Suppress;
}

// The Python context managers over the same decisions.
struct InternalGuard {
    bool critical;
    py::object on_error;
};
struct UserGuard {};
struct AllGuard {
    bool critical;
};

bool exit_with(Outcome outcome) { return outcome == Outcome::Suppress; }

}  // namespace

QuietUserErrors::QuietUserErrors() { ++quiet_user_errors; }
QuietUserErrors::~QuietUserErrors() { --quiet_user_errors; }

py::object error_type(const char *name) { return errors_module().attr(name); }

void raise_internal_error(py::dict data, bool dict_as_text) {
    py::object type = error_type("InternalError");
    raise_instance(dict_as_text ? type(data) : type(py::arg("data") = data));
}

void raise_fatal_error(py::str message) { raise_instance(error_type("FatalError")(message)); }

py::str clean_traceback(py::handle text) {
    py::module_ re = py::module_::import("re");
    // The directory of the extension's file (`kavesto.trellic.__file__`), which
    // holds the tool's modules.
    py::object escaped = re.attr("escape")(py::str(trellic::package_dir()));
    // Only indented lines (a traceback's frame and source lines) are taken out:
    // the exception line at the left margin stays even when its message names
    // a file of the tool, as an import error from the package does.
    py::object pattern_a = py::str("^[ \\t].*") + escaped + py::str(".*?\\n(?:     *.*?\\n)*");
    py::object result = re.attr("sub")(pattern_a, "", text, py::arg("flags") = re.attr("MULTILINE"));
    const char *pattern_b = "^\\s*File \"<frozen importlib._bootstrap.*?\\n";
    return re.attr("sub")(pattern_b, "", result, py::arg("flags") = re.attr("MULTILINE"));
}

void format_user_exception(py::handle exc) {
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())));
    py::list lines = py::module_::import("traceback").attr("format_exception")(type, exc, exc.attr("__traceback__"));
    py::str text = py::str("").attr("join")(lines);
    utils::print_error(clean_traceback(text));
}

py::str exception_line(py::handle exc) {
    py::list lines = py::module_::import("traceback").attr("format_exception_only")(exc);
    // A syntax error's location comes first, indented; the notes come last.
    std::string text;
    for (py::handle line : lines) {
        std::string piece = py::str(line);
        if (!piece.empty() && piece[0] != ' ') text += piece;
    }
    if (text.empty()) return py::str(py::type::of(exc).attr("__name__"));
    return py::str(text).attr("strip")();
}

void handle_internal_error(py::handle exc, bool fatal) {
    if (is_instance(exc, "UserCodeError")) {
        // A failure of the user is never an internal one.
        PyObject *handled = PyErr_GetHandledException();
        py::object current = handled ? py::reinterpret_steal<py::object>(handled)
                                     : py::reinterpret_borrow<py::object>(exc);
        reraise(current);
    }
    if (py::bool_(trellic::build_settings().attr("debug"))) {
        utils::RealStderrScope real;
        py::module_::import("traceback").attr("print_exc")();
    }
    report_exception(exc);
    py::object log = app_log();
    if (fatal)
        log.attr("critical")("Kavesto fatal internal error", py::arg("include_traceback") = true);
    else
        log.attr("error")("Kavesto internal error", py::arg("include_traceback") = true);
    log.attr("flush")();
    // The user is told what it means for the program, then the error itself:
    // the one line a report needs, the traceback being in the crash report.
    py::str error_line = exception_line(exc);
    if (fatal) {
        log.attr("message")(py::str("{}\n  {}\n{}").format(constant("FATAL_ERROR_TEXT"), error_line,
                                                          constant("ERROR_HINT_TEXT")),
                            py::arg("print_error") = true);
        trellic::import("utils.utils").attr("exit_process")(1);
        return;
    }
    log.attr("message")(py::str("{}\n  {}").format(constant("INTERNAL_ERROR_TEXT"), error_line),
                        py::arg("print_error") = true);
}

namespace detail {

void internal_guard_caught(bool critical, py::handle on_error) {
    py::object exc = current_exception_value();
    if (internal_guard(exc, critical, on_error) == Outcome::Pass) throw;
}

void user_guard_caught() {
    py::object exc = current_exception_value();
    if (user_guard(exc) == Outcome::Pass) throw;
}

void all_guard_caught(bool critical) {
    py::object exc = current_exception_value();
    if (all_guard(exc, critical) == Outcome::Pass) throw;
}

}  // namespace detail

TRELLIC_SUBMODULE("diagnostics.errors", m) {
    py::object builtins = py::module_::import("builtins");
    py::object Exception = builtins.attr("Exception");
    py::object BaseException = builtins.attr("BaseException");

    py::object ToolError = PyClass(m, "ToolError").base(Exception).build();
    PyClass(m, "InternalError").base(ToolError).field("data", builtins.attr("dict")).dataclass();
    PyClass(m, "HandledError").base(Exception).field("exception", BaseException).dataclass();
    PyClass(m, "UserCodeError").base(BaseException).field("exception", BaseException).dataclass();
    PyClass(m, "FatalError").base(Exception).field("message", builtins.attr("str")).dataclass();
    PyClass(m, "AbortError").base(Exception).build();
    // Ends a module body early as a normal end (raised by the module guard after a
    // restarted module body has run); whoever executes module bodies catches it.
    PyClass(m, "ReturnFromModule").base(Exception).build();

    def_function(m, "clean_traceback", [](py::object text) { return clean_traceback(text); }, py::arg("text"));
    def_function(m, "format_user_exception", [](py::object exc) { format_user_exception(exc); }, py::arg("exception"));
    def_function(m, "handle_internal_error", [](py::object exc, bool fatal) { handle_internal_error(exc, fatal); },
                 py::arg("exc"), py::arg("fatal") = false);

    bind_class<InternalGuard>(m, "_InternalErrorGuard", [](auto &cls) {
        cls.def("__enter__", [](InternalGuard &) { return py::none(); })
            .def("__exit__", [](InternalGuard &g, py::object, py::object exc, py::object) {
                return !exc.is_none() && exit_with(internal_guard(exc, g.critical, g.on_error));
            });
    });
    bind_class<UserGuard>(m, "_UserCodeGuard", [](auto &cls) {
        cls.def("__enter__", [](UserGuard &) { return py::none(); })
            .def("__exit__", [](UserGuard &, py::object, py::object exc, py::object) {
                return !exc.is_none() && exit_with(user_guard(exc));
            });
    });
    bind_class<AllGuard>(m, "_AllErrorsGuard", [](auto &cls) {
        cls.def("__enter__", [](AllGuard &) { return py::none(); })
            .def("__exit__", [](AllGuard &g, py::object, py::object exc, py::object) {
                return !exc.is_none() && exit_with(all_guard(exc, g.critical));
            });
    });
    def_function(
        m, "guard_internal_errors",
        [](bool critical, py::object on_error) {
            return InternalGuard{critical, on_error};
        },
        py::arg("critical") = false, py::arg("on_error") = py::none());
    def_function(m, "guard_user_code", [] { return UserGuard{}; });
    def_function(
        m, "guard_all_errors", [](bool critical) { return AllGuard{critical}; }, py::arg("critical"));

    py::list all;
    for (const char *name : {"InternalError", "FatalError", "guard_internal_errors", "UserCodeError", "guard_user_code",
                             "clean_traceback"})
        all.append(name);
    m.attr("__all__") = all;
}

}  // namespace trellic::diagnostics

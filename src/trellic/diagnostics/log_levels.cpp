// The package logger's levels: the standard ones and MSG (25) for user messages.
#include "trellic/submodules.h"

namespace trellic::diagnostics {

namespace py = pybind11;

TRELLIC_SUBMODULE("diagnostics.log_levels", m) {
    py::module_ logging = py::module_::import("logging");
    py::object Enum = py::module_::import("enum").attr("Enum");
    // `level_member` in logger.cpp looks these up by name, so the spellings must match there.
    py::list members;
    members.append(py::make_tuple("DEBUG", logging.attr("DEBUG")));
    members.append(py::make_tuple("INFO", logging.attr("INFO")));
    // Lies between INFO (20) and WARNING (30): an INFO threshold passes it, yet 25 >= 30 fails in
    // `should_flush`, so its level alone never flushes the buffer.
    members.append(py::make_tuple("MSG", 25));
    members.append(py::make_tuple("WARNING", logging.attr("WARNING")));
    members.append(py::make_tuple("ERROR", logging.attr("ERROR")));
    members.append(py::make_tuple("CRITICAL", logging.attr("CRITICAL")));
    // The int mixin lets members pass `PyLong_Check` in `standard_log` and compare with plain
    // levels.
    py::object LogLevel = Enum("LogLevel", members, py::arg("module") = m.attr("__name__"),
                               py::arg("qualname") = "LogLevel",
                               py::arg("type") = py::module_::import("builtins").attr("int"));
    m.attr("LogLevel") = LogLevel;
}

}  // namespace trellic::diagnostics

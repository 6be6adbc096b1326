// The anonymiser: the user's names and paths become stable neutral words before
// they go into log messages, record data or error data. Each call goes through
// the shared `anonymizer` instance (looked up at the call).
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::diagnostics {

namespace py = pybind11;

py::object anonymizer();
py::object alias_name(py::handle name);           // one identifier
py::object alias_dotted_name(py::handle name);    // "pkg.mod.Class.method"
py::object alias_path(py::handle path);           // a str or path object; returns a str
py::object shorten_paths(py::handle text);        // tool dir, cwd and home become placeholders

}  // namespace trellic::diagnostics

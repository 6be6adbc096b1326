// C++ interface of `utils.code`: running and compiling changed source for the tool.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::utils {

namespace py = pybind11;

// The builtin `exec` inside the tool, with the stderr proxy installed and tracing
// off on this thread; both come back as they were, also when the code raises.
void exec_untraced(py::handle source, py::handle globals, py::handle locals);

// The builtin `compile` inside the tool, with the stderr proxy installed.
py::object compile_untraced(py::handle source, py::handle filename, py::handle mode);

// `code.replace(**fields)`, refusing a key that is not a code-object field.
py::object replace_code_fields(py::handle code, py::handle fields);

}  // namespace trellic::utils

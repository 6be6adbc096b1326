// C++ interface of `utils.ast_helpers`: parsing source into syntax trees.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::utils {

namespace py = pybind11;

// The interpreter's own syntax tree of `source` (an `ast.Module` for "exec").
py::object parse_ast(py::handle source, py::handle filename, py::handle mode);

// Puts every node of the tree on line `lineno`; returns the same node.
py::object line_shift(py::handle node, long lineno);

}  // namespace trellic::utils

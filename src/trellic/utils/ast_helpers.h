// C++ interface of `utils.ast_helpers`: parsing source into syntax trees.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace trellic::utils {

namespace py = pybind11;

// The interpreter's own syntax tree of `source` (an `ast.Module` for "exec").
py::object parse_ast(py::handle source, py::handle filename, py::handle mode);

// Calls `visit` with `node` and every node below it, in the order of
// `ast.walk` (breadth first, fields in their order), without its Python calls.
void walk_ast(py::handle node, const std::function<void(py::handle)> &visit);

// `ast.dump(node)` (fields named, no positions, no indent), the same text
// without its Python calls.
py::str dump_ast(py::handle node);

// Puts every node of the tree on line `lineno`; returns the same node.
py::object line_shift(py::handle node, long lineno);

}  // namespace trellic::utils

// C++ interface of `utils.ast_helpers`: parsing source into syntax trees.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string_view>
#include <vector>

namespace trellic::utils {

namespace py = pybind11;

// The interpreter's own syntax tree of `source` (an `ast.Module` for "exec").
py::object parse_ast(py::handle source, py::handle filename, py::handle mode);

// The lines (1-based) of `text` at which a top-level statement begins, where the
// text before it is whole statements: a line that starts in column 0 with code,
// outside brackets, strings and continued lines, that does not go on a compound
// statement (`else`, `elif`, `except`, `finally`) and does not follow a
// decorator. The first line is always one. A line it leaves out only makes a
// piece longer.
std::vector<long> statement_starts(std::string_view text);

// The module tree of `source` as `parse_ast` gives it in "exec" mode, parsed in
// pieces of whole top-level statements of at least `piece_lines` lines, with
// `between()` called between the pieces; a source whose pieces don't all parse
// is parsed whole (so its error is the whole text's).
py::object parse_module_in_pieces(py::handle source, py::handle filename, long piece_lines,
                                  const std::function<void()> &between);

// Calls `visit` with `node` and every node below it, in the order of
// `ast.walk` (breadth first, fields in their order), without its Python calls.
void walk_ast(py::handle node, const std::function<void(py::handle)> &visit);

// `ast.dump(node)` (fields named, no positions, no indent), the same text
// without its Python calls.
py::str dump_ast(py::handle node);

// Puts every node of the tree on line `lineno`; returns the same node.
py::object line_shift(py::handle node, long lineno);

}  // namespace trellic::utils

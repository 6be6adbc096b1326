// C++ interface of `utils.ast_helpers`: parsing source into syntax trees.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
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

// A file's last parse, for the next one: the nodes of each top-level statement
// by its first line and its text (up to the next statement). A statement's nodes
// depend on nothing else (its lines come from its place, its columns from its
// text, and no other statement changes how it parses), so a statement found here
// again is not parsed again. The nodes are shared by the two versions' trees:
// nothing the tool does with a source tree changes it (rewrites work on copies).
struct ParseMemo {
    std::map<std::pair<long, std::string>, std::vector<py::object>> statements;
    bool busy = false;  // a parse that uses it lets other threads run between its pieces
};

// The module tree of `source` as `parse_ast` gives it in "exec" mode, parsed in
// pieces of whole top-level statements of at least `piece_lines` lines, with
// `between()` called between the pieces (and, with `memo`, after its long
// steps: finding the statements in it, and leaving it this parse); a source whose pieces don't all parse
// is parsed whole (so its error is the whole text's). With `kept`, each piece's
// nodes leave the collector's generations as soon as it is parsed (see
// `untrack_tree`), and so does the whole tree. With `memo`, the statements it
// holds are taken from it, only the others parsed (in pieces as above), and it
// is left holding this parse.
py::object parse_module_in_pieces(py::handle source, py::handle filename, long piece_lines,
                                  const std::function<void()> &between, bool kept = false,
                                  ParseMemo *memo = nullptr);

// The pieces a large module is parsed in, in lines: about 10 ms of parsing on
// a fast machine.
inline constexpr long kParsePieceLines = 1000;

// Takes a syntax tree that the tool keeps for long out of the cyclic garbage
// collector: its nodes, their attribute dictionaries and the lists of their
// fields. A large module's tree is most of what a reload makes, and each
// collection would walk it again (the young one after the reload, the older
// ones every few saves) for nothing:
//   - a tree as the parser makes it holds no cycle: its nodes, lists and
//     dictionaries refer only to their own children, to atomic constants and
//     names (text, numbers, None, Ellipsis), and to the shared context and
//     operator nodes (`Load()`, `Add()`), which refer to nothing and stay
//     tracked; nothing in the tree refers back to what refers to it;
//   - nothing a node refers to is an object of the program, so no answer of
//     `gc.get_referrers` (deep update, the debugger) ever lacks a referrer;
//   - an object that is not what the parser puts there (a value the tool or a
//     plugin attached later) is left as it is, and a dictionary that gets a
//     container as a new value is tracked again by the interpreter.
// An untracked tree is freed by its reference count like any tree, when its
// last holder lets go of it. Only a tree that is kept unchanged may be
// untracked: the tool rewrites copies of it, never the tree.
void untrack_tree(py::handle node);

// Hands a syntax tree to `free_later` (utils/code.h): a module's statements one
// by one when, at its turn, that is the last reference to the tree, else the
// tree whole (a large module's tree takes tens of milliseconds to free in one go).
void free_tree_later(py::object &tree);

// Takes a list that holds some nodes of such a tree (and nothing but nodes and
// atomic values) out of the collector, as the tree is; the nodes are left as
// they are. Any other list stays as it is.
void untrack_node_list(py::handle list);

// Calls `visit` with `node` and every node below it, in the order of
// `ast.walk` (breadth first, fields in their order), without its Python calls.
void walk_ast(py::handle node, const std::function<void(py::handle)> &visit);

// `ast.dump(node)` (fields named, no positions, no indent), the same text
// without its Python calls.
py::str dump_ast(py::handle node);

// Puts every node of the tree on line `lineno`; returns the same node.
py::object line_shift(py::handle node, long lineno);

}  // namespace trellic::utils

// Subscripts and operators: their operands become their children.
#include "trellic/source/kinds.h"
#include "trellic/source/source_model/index.h"
#include "trellic/submodules.h"

namespace trellic::source {

namespace {

// A node that lacks a named field raises the AttributeError from node_field, so the list never
// comes out shorter than `fields`. The children keep the order given here.
py::list nodes_of(py::handle node, std::initializer_list<PyObject *> fields) {
    py::list out;
    for (PyObject *f : fields) out.append(node_field(node, f));
    return out;
}

}  // namespace

void SourceSubscript::collect_child_nodes() {
    child_nodes = nodes_of(node, {TRELLIC_FIELD("value"), TRELLIC_FIELD("slice")});
}

void SourceIndex::read_line_info() {
    // An index node has no position of its own: it takes the one of what it wraps.
    py::object line = node_field_or_none(node_field(node, TRELLIC_FIELD("value")), TRELLIC_FIELD("lineno"));
    // None covers both a wrapped value without `lineno` and one whose `lineno` is None. The cast
    // below would fail on None, so the general reading takes over.
    if (line.is_none()) {
        AstSymbol::read_line_info();
        return;
    }
    info->lineno = line.cast<long>();
}

void SourceBinOp::collect_child_nodes() {
    child_nodes = nodes_of(node, {TRELLIC_FIELD("left"), TRELLIC_FIELD("right")});
}

// `values` already holds the operands: `a and b and c` is one BoolOp with three of them, so three
// children. `a + b + c` instead nests as `(a + b) + c`, two per BinOp.
void SourceBoolOp::collect_child_nodes() { child_nodes = node_field(node, TRELLIC_FIELD("values")); }

// Only the operand becomes a child; the operator in the `op` field does not.
void SourceUnaryOp::collect_child_nodes() { child_nodes = nodes_of(node, {TRELLIC_FIELD("operand")}); }

void define_operators(py::module_ &m) {
    bind_kind<SourceSubscript, AstSymbol>(m, "SourceSubscript", {"Subscript"}, [](auto &) {});
    bind_kind<SourceIndex, AstSymbol>(m, "SourceIndex", {"Index"}, [](auto &) {});
    bind_kind<SourceBinOp, AstSymbol>(m, "SourceBinOp", {"BinOp"}, [](auto &) {});
    bind_kind<SourceBoolOp, AstSymbol>(m, "SourceBoolOp", {"BoolOp"}, [](auto &) {});
    bind_kind<SourceUnaryOp, AstSymbol>(m, "SourceUnaryOp", {"UnaryOp"}, [](auto &) {});
}

}  // namespace trellic::source

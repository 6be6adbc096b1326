// Statements that define no name of their own: expression statements, returns,
// `if` (with the main-guard mark), `try`, and conditional expressions.
#include "trellic/source/kinds.h"
#include "trellic/source/source_model/index.h"
#include "trellic/submodules.h"

namespace trellic::source {

namespace {

// Wraps one node in a fresh list, since `child_nodes` is read as a list even for kinds with a
// single child.
py::list single(py::handle node) {
    py::list out;
    out.append(node);
    return out;
}

}  // namespace

void SourceExpr::collect_child_nodes() { child_nodes = single(node_field(node, TRELLIC_FIELD("value"))); }

long SourceExpr::end_line() const {
    // The parser gives every statement its last line: a docstring spanning several
    // lines starts at `lineno` and ends here.
    py::object end = node_field_or_none(node, TRELLIC_FIELD("end_lineno"));
    // A node without `end_lineno`, or with None there, counts as one line long; `lineno` itself
    // has to be present.
    if (end.is_none()) return node_field(node, TRELLIC_FIELD("lineno")).cast<long>();
    return end.cast<long>();
}

void SourceReturn::collect_child_nodes() {
    // A bare `return` has None as its value: `child_nodes` then stays the empty list set by the
    // `AstSymbol` constructor, so no child is built for None.
    py::object value = node_field(node, TRELLIC_FIELD("value"));
    if (!value.is_none()) child_nodes = single(value);
}

// Only the statements of the body become children; the test is read by `make_child` and gets no
// symbol here.
void SourceIf::collect_child_nodes() { child_nodes = node_field(node, TRELLIC_FIELD("body")); }

// Matches by shape, with `__name__` on the left: `"__main__" == __name__` and `__name__ ==
// "__main__" and x` are both refused, the first for its left side, the second for not being a
// Compare.
bool is_main_guard(py::handle test) {
    const AstClasses &ast = ast_classes();
    if (!is_exactly(test, ast.Compare)) return false;
    py::object left = node_field(test, TRELLIC_FIELD("left"));
    if (!is_exactly(left, ast.Name) || node_field(left, TRELLIC_FIELD("id")).cast<std::string>() != "__name__")
        return false;
    py::object comparators = node_field(test, TRELLIC_FIELD("comparators"));
    // Indexing an empty list would raise, and a tree built by hand can have no comparators.
    if (py::len(comparators) == 0) return false;
    py::object first = comparators[py::int_(0)];
    if (!is_exactly(first, ast.Constant)) return false;
    py::object value = node_field(first, TRELLIC_FIELD("value"));
    // A Constant can hold any literal. The type test comes first because the cast would throw on a
    // number and would accept bytes.
    return py::isinstance<py::str>(value) && value.cast<std::string>() == "__main__";
}

SymbolPtr SourceIf::make_child(py::handle ast_node, const SymbolPtr &new_parent) {
    // The base copies this symbol's own mark to the child, so the test below only ever raises it:
    // an ordinary `if` nested in a main block still marks its children.
    SymbolPtr child = AstSymbol::make_child(ast_node, new_parent);
    // Whatever the operator: `__name__ != "__main__"` guards the main block too.
    if (is_main_guard(node_field(node, TRELLIC_FIELD("test")))) child->in_main_block = true;
    return child;
}

void SourceTry::collect_child_nodes() {
    py::list nodes;
    auto extend = [&nodes](py::handle statements) {
        for (py::handle statement : statements) nodes.append(statement);
    };
    // Handler bodies go first, so the children are not in source order. The statements are added
    // flat: the handlers themselves, with their exception types and names, get no symbols here.
    for (py::handle handler : node_field(node, TRELLIC_FIELD("handlers"))) extend(node_field(handler, TRELLIC_FIELD("body")));
    extend(node_field(node, TRELLIC_FIELD("body")));
    extend(node_field(node, TRELLIC_FIELD("orelse")));
    extend(node_field(node, TRELLIC_FIELD("finalbody")));
    child_nodes = nodes;
}

void SourceIfExp::collect_child_nodes() {
    py::list nodes;
    // Body, test, orelse is the order in which `a if c else b` is written.
    nodes.append(node_field(node, TRELLIC_FIELD("body")));
    nodes.append(node_field(node, TRELLIC_FIELD("test")));
    nodes.append(node_field(node, TRELLIC_FIELD("orelse")));
    child_nodes = nodes;
}

void define_statements(py::module_ &m) {
    bind_kind<SourceExpr, AstSymbol>(m, "SourceExpr", {"Expr"}, [](auto &cls) {
        cls.def_property_readonly("end_line", &SourceExpr::end_line);
    });
    bind_kind<SourceReturn, AstSymbol>(m, "SourceReturn", {"Return"}, [](auto &) {});
    bind_kind<SourceIf, AstSymbol>(m, "SourceIf", {"If"}, [](auto &) {});
    // `except*` blocks have the same four statement fields as plain `try`, so one kind serves
    // both.
    bind_kind<SourceTry, AstSymbol>(m, "SourceTry", {"Try", "TryStar"}, [](auto &) {});
    // Python sees this as a subclass of `SourceIf`, yet a `process` filter naming `SourceIf` skips
    // it, since filters compare exact types.
    bind_kind<SourceIfExp, SourceIf>(m, "SourceIfExp", {"IfExp"}, [](auto &) {});
}

}  // namespace trellic::source

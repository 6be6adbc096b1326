// Values: dict displays, literals and calls.
#include "trellic/source/kinds.h"
#include "trellic/source/source_model/index.h"
#include "trellic/submodules.h"

namespace trellic::source {

void SourceDict::collect_child_nodes() {
    py::list nodes;
    // The keys first (`**mapping` entries have none), then every value.
    for (py::handle k : node_field(node, TRELLIC_FIELD("keys")))
        if (!k.is_none()) nodes.append(k);
    for (py::handle v : node_field(node, TRELLIC_FIELD("values"))) nodes.append(v);
    child_nodes = nodes;
}

void SourceConstant::post_init() {
    AstSymbol::post_init();
    // The parser makes only `Constant` nodes; the older literal classes are aliases of it.
    value = node_field(node, TRELLIC_FIELD("value"));
}

void SourceCall::post_init() {
    // The callee names the call; it is made once more as the first child.
    SymbolPtr callee = make_child(node_field(node, TRELLIC_FIELD("func")), self());
    name = name_of(callee);
    AstSymbol::post_init();
}

void SourceCall::collect_child_nodes() {
    py::list nodes;
    nodes.append(node_field(node, TRELLIC_FIELD("func")));
    for (py::handle argument : node_field(node, TRELLIC_FIELD("args"))) nodes.append(argument);
    child_nodes = nodes;
}

void define_values(py::module_ &m) {
    bind_kind<SourceDict, AstSymbol, KeyedMarker>(m, "SourceDict", {"Dict"}, [](auto &) {});
    bind_kind<SourceConstant, AstSymbol>(m, "SourceConstant", {"Constant", "Num", "Str", "NameConstant"},
                                         [](auto &cls) { cls.def_readonly("value", &SourceConstant::value); });
    bind_kind<SourceCall, ExpressionSymbol>(m, "SourceCall", {"Call"}, [](auto &) {});
}

}  // namespace trellic::source

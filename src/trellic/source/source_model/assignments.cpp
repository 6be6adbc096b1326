// Assignments, annotated assignments, and the list and tuple displays that make an
// assignment unpack.
#include "trellic/source/kinds.h"
#include "trellic/source/source_model/index.h"
#include "trellic/submodules.h"

namespace trellic::source {

namespace {

// Turns assignment statements into AssignmentSymbol pairs of one target and one value, each able
// to define a key in its scope. SourceAssign handles its targets one at a time: add_target builds
// and processes both sides, decides how they unpack, and hands each match to add_pair, which
// appends the pair as a child. SourceAnnAssign reuses add_pair for its single target. A pair then
// makes a key in build_key and registers it in attach_key. The helper here serves both add_pair
// and the Python constructor, and runs post_init last so that it sees every field set.
std::shared_ptr<AssignmentSymbol> make_pair_symbol(const std::shared_ptr<SourceModule> &module, const SymbolPtr &parent,
                                                   SymbolPtr target, SymbolPtr value) {
    auto pair = std::make_shared<AssignmentSymbol>();
    pair->module = module;
    pair->parent = parent;
    pair->target_symbol = std::move(target);
    pair->value_symbol = std::move(value);
    pair->post_init();
    return pair;
}

}  // namespace

// ---------------------------------------------------------------- AssignmentSymbol

void AssignmentSymbol::build_child_symbols() {
    append_child(target_symbol);
    append_child(value_symbol);
}

// A key is made only when the target is a SourceName; for other targets `key` stays unset, and
// attach_key then has nothing to register.
void AssignmentSymbol::build_key() {
    if (!dynamic_cast<SourceName *>(target_symbol.get())) return;
    const std::string &target = target_symbol->name_text();
    const char *origin = value_symbol->type_name();
    // The full name is the enclosing scope's plus the target: `x` in scope `pkg.mod` gives
    // `pkg.mod.x`. The key takes the value's info, not the target's, and a value without a type
    // name gives an empty origin.
    key = make_key(target, enclosing_scope()->fullname() + "." + target, value_symbol->info, origin ? origin : "");
}

void AssignmentSymbol::attach_key() {
    if (key) attach_definition(*this, enclosing_scope());
}

// ---------------------------------------------------------------- SourceAssign

void SourceAssign::build_child_symbols() {
    // `a = b = v` has two entries in `targets`, so it goes through add_target twice.
    for (py::handle target : node_field(node, TRELLIC_FIELD("targets"))) add_target(target);
}

void SourceAssign::add_target(py::handle target) {
    SymbolPtr me = self();
    SymbolPtr target_symbol = make_child(target, me);
    // Both sides are processed before the pairing below, which reads their `children`.
    target_symbol->process();
    // Each target of a chained assignment gets a value symbol of its own.
    SymbolPtr value_symbol = make_child(node_field(node, TRELLIC_FIELD("value")), me);
    value_symbol->process();
    auto *targets = dynamic_cast<SourceTuple *>(target_symbol.get());
    auto *values = dynamic_cast<SourceTuple *>(value_symbol.get());
    if (targets && values) {
        // Elements pair up by position and the shorter side sets the count: `a, b = 1, 2, 3` gives
        // (a, 1) and (b, 2), and the third value gets no pair.
        size_t n = std::min(targets->children.size(), values->children.size());
        for (size_t i = 0; i < n; ++i) add_pair(targets->children[i], values->children[i]);
    } else if (targets) {
        // One value for several targets, as in `a, b = f()`: each element is paired with the same
        // value symbol. The loop runs over a copy of the children, so it does not depend on that
        // vector staying unchanged while pairs are added.
        for (const SymbolPtr &element : std::vector<SymbolPtr>(targets->children)) add_pair(element, value_symbol);
    } else {
        add_pair(target_symbol, value_symbol);
    }
}

void SourceAssign::add_pair(const SymbolPtr &target, const SymbolPtr &value) {
    auto pair = make_pair_symbol(module_ptr(), self(), target, value);
    // The flag is copied before append_child, so the pair already carries it when it becomes a
    // child.
    pair->in_main_block = in_main_block;
    append_child(std::move(pair));
}

void SourceAnnAssign::build_child_symbols() {
    py::object value = node_field(node, TRELLIC_FIELD("value"));
    if (value.is_none()) return;  // an annotation alone assigns nothing
    SymbolPtr me = self();
    SymbolPtr target_symbol = make_child(node_field(node, TRELLIC_FIELD("target")), me);
    SymbolPtr value_symbol = make_child(value, me);
    add_pair(target_symbol, value_symbol);
}

// ---------------------------------------------------------------- lists and tuples

void SourceList::build_child_symbols() {
    SymbolPtr me = self();
    for (py::handle element : node_field(node, TRELLIC_FIELD("elts")))
        if (SymbolPtr child = make_child(element, me)) append_child(std::move(child));
}

void SourceTuple::collect_child_nodes() { child_nodes = node_field(node, TRELLIC_FIELD("elts")); }

// ---------------------------------------------------------------- Python side

void define_assignments(py::module_ &m) {
    bind_class<AssignmentSymbol, SourceContainer, KeyedMarker, std::shared_ptr<AssignmentSymbol>>(
        m, "AssignmentSymbol", [](auto &cls) {
            cls.def(py::init([](std::shared_ptr<SourceModule> module, SymbolPtr parent, SymbolPtr target_symbol,
                                SymbolPtr value_symbol) {
                        // A None module would arrive as a null pointer, so it is refused by hand;
                        // target and value are refused through none(false) below.
                        if (!module) throw py::type_error("module must be a SourceModule");
                        return make_pair_symbol(module, parent, std::move(target_symbol), std::move(value_symbol));
                    }),
                    py::kw_only(), py::arg("module"), py::arg("parent"), py::arg("target_symbol").none(false),
                    py::arg("value_symbol").none(false))
                .def_readonly("target_symbol", &AssignmentSymbol::target_symbol)
                .def_readonly("value_symbol", &AssignmentSymbol::value_symbol);
        });
    bind_kind<SourceAssign, AstSymbol>(m, "SourceAssign", {"Assign"}, [](auto &cls) {
        cls.def("add_target", &SourceAssign::add_target, py::arg("target"));
    });
    // pybind11 needs a base class registered before its subclasses, so SourceAssign is bound
    // before this and SourceList before SourceTuple.
    bind_kind<SourceAnnAssign, SourceAssign>(m, "SourceAnnAssign", {"AnnAssign"}, [](auto &) {});
    bind_kind<SourceList, AstSymbol>(m, "SourceList", {"List"}, [](auto &) {});
    bind_kind<SourceTuple, SourceList>(m, "SourceTuple", {"Tuple"}, [](auto &) {});
}

}  // namespace trellic::source

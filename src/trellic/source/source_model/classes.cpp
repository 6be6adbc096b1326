// The class kind: a scope whose children are every statement of its body.
#include "trellic/source/kinds.h"
#include "trellic/source/source_model/index.h"
#include "trellic/submodules.h"

namespace trellic::source {

void SourceClass::collect_child_nodes() { child_nodes = node_field(node, TRELLIC_FIELD("body")); }

void SourceClass::attach_key() {
    if (key) attach_definition(*this, enclosing_scope());
}

void define_classes(py::module_ &m) {
    py::object klass = bind_kind<SourceClass, SourceScope>(m, "SourceClass", {"ClassDef"}, [](auto &cls) {
        cls.attr("KEYWORD") = SourceClass::kKeyword;
    });
    bind_info<ClassInfo, ScopeInfo>(klass, [](auto &) {});
    bind_key<ClassKey, ScopeKey>(klass, [](auto &) {});
}

}  // namespace trellic::source

// Functions, classes and literals.
#include "trellic/source/kinds.h"

#include "trellic/submodules.h"

namespace trellic::source {

// Chooses which statements of a def or class body become child nodes, keys functions, and binds
// the function, class and literal kinds to Python. A function takes only defs from its body, while
// a class takes the whole body. Binding also registers each kind and nests the Info and Key
// records under def and class.
void SourceFunction::collect_child_nodes() {
    py::module_ ast = py::module_::import("ast");
    py::handle function_def = ast.attr("FunctionDef");
    py::list nested;
    // The test is by exact class and covers direct statements only, so an async def, or a def
    // inside an `if`, is left out.
    for (py::handle statement : node.attr("body"))
        if (Py_TYPE(statement.ptr()) == reinterpret_cast<PyTypeObject *>(function_def.ptr())) nested.append(statement);
    child_nodes = nested;
}

void SourceFunction::build_key() {
    // Functions nested in functions get keys too, under the key of the outer one.
    key = make_key(name_text(), fullname(), info, kTypeName);
    // The call must be qualified: this class's own attach_key does nothing, so a virtual call
    // would leave the new key unattached.
    SourceContainer::attach_key();
}

void SourceClass::collect_child_nodes() { child_nodes = node.attr("body"); }

void SourceConstant::post_init() {
    AstSymbol::post_init();
    value = node.attr("value");
}

TRELLIC_SUBMODULE_PART(kModelModule, 100, m) {
    py::object function = bind_kind<SourceFunction, SourceBlock>(m, "SourceFunction", {"FunctionDef"}, [](auto &cls) {
        cls.attr("KEYWORD") = SourceFunction::kKeyword;
    });
    bind_info<FunctionInfo, BlockInfo>(function, [](auto &) {});
    bind_key<FunctionKey, BlockKey>(function, [](auto &) {});

    py::object klass = bind_kind<SourceClass, SourceBlock>(m, "SourceClass", {"ClassDef"}, [](auto &cls) {
        cls.attr("KEYWORD") = SourceClass::kKeyword;
    });
    bind_info<ClassInfo, BlockInfo>(klass, [](auto &) {});
    bind_key<ClassKey, BlockKey>(klass, [](auto &) {});

    bind_kind<SourceConstant, AstSymbol>(m, "SourceConstant", {"Constant", "Num", "Str", "NameConstant"},
                                         [](auto &cls) { cls.def_readonly("value", &SourceConstant::value); });
}

}  // namespace trellic::source

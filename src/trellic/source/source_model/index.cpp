// The module `source.source_model`: the parsed source files and the symbols of their syntax constructs.
//
// Each step is a function of its own file (declared in index.h); the body below
// runs them in order.
#include "trellic/source/source_model/index.h"
#include "trellic/source/source_model.h"
#include "trellic/submodules.h"

namespace trellic::source {

TRELLIC_SUBMODULE(kModelModule, m) {
    // The shared lines and the Info and Key records come first: every symbol class refers to them.
    define_keys(m);
    // Then the symbol classes, each after the class it derives from; every kind is
    // entered in the kind map in this order.
    define_symbols(m);
    define_blocks(m);
    define_scopes(m);
    define_statements(m);
    define_imports(m);
    define_classes(m);
    define_values(m);
    define_names(m);
    define_operators(m);
    define_assignments(m);
    define_source_module(m);
    // The registry and its cache hold modules.
    define_registry(m);
    define_translate_line(m);
    // The kind map, from every kind bound above.
    define_kind_map(m);
    // The export list, once every class exists.
    define_exports(m);
}

}  // namespace trellic::source

// The module `objects.modules`: module nodes, the sandbox module, the module update and the module registry.
//
// Each step is a function of its own file (declared in index.h); the body below
// runs them in order.
#include "trellic/objects/modules/index.h"
#include "trellic/submodules.h"

namespace trellic::objects {

TRELLIC_SUBMODULE("objects.modules", m) {
    define_module_basics(m);
    define_bytecode_cache(m);
    define_module_node(m);
    // Derives from Module and uses ModuleMode.
    define_sandbox_module(m);
    define_update_module(m);
    define_module_registry(m);
    // The export list, once every class exists.
    define_modules_exports(m);
}

}  // namespace trellic::objects

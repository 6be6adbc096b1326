// The module `objects.module_members`: the node kinds of a module's functions and values.
//
// Each step is a function of its own file (declared in index.h); the body below
// runs them in order.
#include "trellic/objects/module_members/index.h"
#include "trellic/submodules.h"

namespace trellic::objects {

TRELLIC_SUBMODULE("objects.module_members", m) {
    // Function first: the decorated kinds derive from it.
    define_functions(m);
    define_decorated(m);
    define_member_values(m);
    define_member_containers(m);
    // The export list, once every kind exists.
    define_module_member_exports(m);
}

}  // namespace trellic::objects

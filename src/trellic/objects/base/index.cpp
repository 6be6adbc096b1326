// The module `objects.base`: actions and the base classes of the object tree's nodes.
//
// Each step is a function of its own file (declared in index.h); the body below
// runs them in order.
#include "trellic/objects/base/index.h"
#include "trellic/submodules.h"

namespace trellic::objects {

TRELLIC_SUBMODULE("objects.base", m) {
    // Each step derives from classes of the steps before it: Action, then the
    // node bases, Object, Container, and the symbolic containers.
    define_actions(m);
    define_nodes(m);
    define_object(m);
    define_container(m);
    define_symbolic(m);
    // The export list and the published base classes, once every class exists.
    define_base_exports(m);
}

}  // namespace trellic::objects

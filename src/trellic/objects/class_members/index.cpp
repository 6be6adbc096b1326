// The module `objects.class_members`: the node kinds of classes and of their members.
//
// Each step is a function of its own file (declared in index.h); the body below
// runs them in order.
#include "trellic/objects/class_members/index.h"
#include "trellic/submodules.h"

namespace trellic::objects {

TRELLIC_SUBMODULE("objects.class_members", m) {
    // Class first: the member kinds and the Enum and DataClass kinds refer to it.
    define_class(m);
    define_methods(m);
    // Derives from Method.
    define_wrapped_methods(m);
    define_properties(m);
    define_enums(m);
    define_dataclass(m);
    // The export list, once every kind exists.
    define_class_member_exports(m);
}

}  // namespace trellic::objects

// The utilities package: loads its submodules in a fixed order and keeps each
// as an attribute.
#include "trellic/submodules.h"

namespace trellic::utils {

TRELLIC_PACKAGE("utils", m) {
    for (const char *name :
         {"ast_helpers", "code", "os_info", "debugger_bridge", "trace", "source_text", "frame", "utils"})
        m.attr(name) = trellic::import(std::string("utils.") + name);
}

}  // namespace trellic::utils

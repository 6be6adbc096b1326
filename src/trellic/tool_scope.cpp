/*
 * Keeps one nesting counter per thread, starting at zero, which scopes change by reference.
 */
#include "trellic/tool_scope.h"

namespace trellic {

int &tool_depth() {
    static thread_local int depth = 0;
    return depth;
}

}  // namespace trellic

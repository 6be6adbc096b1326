// The module `core.command_line`: the command line, the launcher of the child interpreter, and the commands.
//
// Each step is a function of its own file (declared in index.h); the body below
// runs them in order.
#include "trellic/core/command_line/index.h"
#include "trellic/submodules.h"

namespace trellic::core {

TRELLIC_SUBMODULE("core.command_line", m) {
    define_command_line(m);
    define_launcher(m);
    define_commands(m);
}

}  // namespace trellic::core

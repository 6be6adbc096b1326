// The module `frames.frame_reload_manager`: guard injection, code stamps, running frames and their restart.
//
// Each step is a function of its own file (declared in index.h); the body below
// runs them in order.
#include "trellic/frames/frame_reload_manager/index.h"
#include "trellic/submodules.h"

namespace trellic::frames {

TRELLIC_SUBMODULE("frames.frame_reload_manager", m) {
    m.attr("__doc__") = "Frame reloading: guard injection, code stamps, running frames and their restart.";
    define_frame_metadata(m);
    define_frame_record(m);
    define_guard_switch(m);
    define_guard_injector(m);
    define_update_frame(m);
    define_frame_reload_result(m);
    define_error_breakpoint(m);
    define_class_cell_setter(m);
    // The handlers derive from ErrorBreakpoint.
    define_frame_handlers(m);
    // The guards find the handler classes among the builtins: published once they exist.
    publish_guard_builtins(m);
    define_frame_reload_manager(m);
}

}  // namespace trellic::frames

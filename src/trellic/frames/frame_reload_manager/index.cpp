// The module `frames.frame_reload_manager`: guard injection, code stamps, running frames and their restart.
//
// Each step is a function of its own file (declared in index.h); the body below
// runs them in order.
#include "trellic/frames/frame_reload_manager/index.h"
#include "trellic/frames/frames.h"
#include "trellic/submodules.h"

namespace trellic::frames {

TRELLIC_SUBMODULE("frames.frame_reload_manager", m) {
    m.attr("__doc__") = "Frame reloading: guard injection, code stamps, running frames and their restart.";
    define_frame_metadata(m);
    define_guard_switch(m);
    define_guard_injector(m);
    // The records of running frames, their restart action and a restart's result
    // serve a reload or a debugger only: made at the first read of their names.
    make_at_first_read(m, {"FrameRecord", "UpdateFrame", "FrameReloadResult"}, [](const std::string &name) {
        py::module_ module = reload_module();
        if (name == "FrameRecord") define_frame_record(module);
        else if (name == "UpdateFrame") define_update_frame(module);
        else define_frame_reload_result(module);
        return module.attr(name.c_str());
    });
    define_error_breakpoint(m);
    define_class_cell_setter(m);
    // The handlers derive from ErrorBreakpoint.
    define_frame_handlers(m);
    // The guards find the handler classes among the builtins: published once they exist.
    publish_guard_builtins(m);
    define_frame_reload_manager(m);
}

}  // namespace trellic::frames

// The switch every guard reads first: the builtin `__dm_active__`.
//
// A guarded body costs next to nothing while the switch is off: its guard loads
// one builtin and goes on. The switch is on while a frame has been sent back
// into its guard for a restart (from the jump until the handler takes the frame
// over), and while an active plugin can give mementos; only then does a guard
// read its frame's mode and call the memento builtin. The core sets the memento
// half again when plugins activate and when pydevd arrives.
#include <Python.h>

#include "trellic/core/py_support.h"
#include "trellic/frames/frame_reload_manager/index.h"
#include "trellic/frames/frames.h"
#include "trellic/objects/base.h"
#include "trellic/submodules.h"

namespace trellic::frames {

namespace {

// Both held under the GIL.
long pending_restarts = 0;
bool mementos_on = false;

const char *const kSwitchVar = "__dm_active__";
const char *const kHooks[] = {"create_function_memento", "create_module_memento", "create_class_memento"};

void publish() {
    PyObject *value = (pending_restarts > 0 || mementos_on) ? Py_True : Py_False;
    if (PyDict_SetItemString(PyEval_GetBuiltins(), kSwitchVar, value) < 0) throw py::error_already_set();
}

// Whether the plugin's class has a memento hook of its own (the base plugin's
// hooks give none). A plugin whose mementos are only for frames a debugger holds
// (MEMENTOS_NEED_DEBUGGER) gives none before pydevd is loaded.
bool makes_mementos(py::handle plugin, py::handle base) {
    py::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(plugin.ptr()));
    if (objects::truthy(py::getattr(cls, "MEMENTOS_NEED_DEBUGGER", py::bool_(false))) && !core::pydevd_loaded())
        return false;
    for (const char *hook : kHooks) {
        py::object own = py::getattr(cls, hook, py::none());
        if (own.is_none()) continue;
        if (!own.is(py::getattr(base, hook, py::none()))) return true;
    }
    return false;
}

}  // namespace

void restarts_pending(long change) {
    pending_restarts = std::max(0L, pending_restarts + change);
    publish();
}

void refresh_guard_switch(py::handle plugins) {
    bool on = false;
    if (!plugins.is_none() && py::len(plugins) > 0) {
        py::object base = trellic::import("plugins.plugin").attr("Plugin");
        for (auto plugin : plugins) on = on || makes_mementos(plugin, base);
    }
    mementos_on = on;
    publish();
}

void define_guard_switch(py::module_ &m) {
    publish();
    m.def("refresh_guard_switch", &refresh_guard_switch, py::arg("plugins"),
          "Sets the guards' switch from the active plugins: on while one of them can give mementos.");
    m.def("restart_taken", [] { restarts_pending(-1); },
          "A frame that jump_to_handler sent back has reached its handler (the handlers call it).");
}

}  // namespace trellic::frames

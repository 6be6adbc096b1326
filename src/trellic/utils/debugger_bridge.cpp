// The debugger-trace helper of the utilities: the shared `DebuggerTrace` and its
// one instance, as the trace module defines them.
//
// The frame helpers treat code whose file is this module's `__file__` as the
// debugger bridge's own (it is hidden from frame walks that skip internal
// frames): Python text that the bridge compiles is given that file name,
// `trellic::module_file("utils.debugger_bridge")`.
#include "trellic/submodules.h"

namespace trellic::utils {

TRELLIC_SUBMODULE("utils.debugger_bridge", m) {
    py::module_ trace = trellic::import("utils.trace");
    m.attr("settrace_quietly") = trace.attr("settrace_quietly");
    m.attr("DebuggerTrace") = trace.attr("DebuggerTrace");
    m.attr("debugger_trace") = trace.attr("debugger_trace");
}

}  // namespace trellic::utils

// Trace control: the calling thread's trace function around the tool's own work.
//
// `settrace_quietly` drops whatever the installed trace machinery prints while
// `sys.settrace` runs (a debugger warns about foreign `settrace` calls) and puts
// back the stream that was in `sys.stderr` before, so a user's redirect or an
// installed stderr proxy survives the call. `DebuggerTrace` keeps the trace
// function found at start (the debugger's) and switches between it and no
// tracing while the `debugger_speedups` setting is on outside test builds.
#include "trellic/interop/interop.h"
#include "trellic/utils/trace.h"

#include <memory>

#include "trellic/build_config.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/tool_scope.h"
#include "trellic/utils/utils.h"

namespace trellic::utils {

void settrace_quietly(py::handle trace_func) {
    py::object settrace = py::module_::import("sys").attr("settrace");
    StderrSwap quiet(py::module_::import("io").attr("StringIO")());
    settrace(trace_func);
}

namespace {

py::object gettrace() { return trellic::imported_module("sys").attr("gettrace")(); }

}  // namespace

NoTraceScope::NoTraceScope() : previous_(gettrace()) {
    {
        ScopeFail cleanup([&] { restore(); });
        settrace_quietly(py::none());
    }
}

void NoTraceScope::restore() {
    if (restored_) return;
    restored_ = true;
    settrace_quietly(previous_);
}

NoTraceScope::~NoTraceScope() {
    try {
        restore();
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("restoring the trace function");
    }
}

namespace {

struct NoTraceContext {
    std::unique_ptr<NoTraceScope> scope;

    void enter() {
        if (scope) throw py::value_error("no_trace is already entered");
        scope = std::make_unique<NoTraceScope>();
    }
    bool exit(py::args) {
        if (scope) {
            scope->restore();
            scope.reset();
        }
        return false;
    }
};

// --- DebuggerTrace ----------------------------------------------------------------

py::object speedups_enabled(py::object /*self*/) {
    py::object env = trellic::import("environ").attr("env");
    py::object speedups = env.attr("debugger_speedups");
    if (!py::bool_(speedups)) return speedups;
    return py::bool_(!py::bool_(trellic::build_settings().attr("test_type")));
}

void method_settrace_quietly(py::object self, py::object trace_func) {
    if (!py::bool_(self.attr("speedups_enabled"))) return;
    settrace_quietly(trace_func);
}

// `with debugger_trace.trace(enabled):` runs the block under the stored trace
// function or untraced, and puts back the trace function of the entry. A switch
// to the function already installed is left out: every module body of the
// program runs in this block, and each `settrace` swaps the error stream.
struct DebuggerTraceContext {
    py::object owner;
    py::object enabled;
    py::object previous;
    bool entered = false;

    void enter() {
        if (entered) throw py::value_error("the trace context is already entered");
        ToolScope tool;  // its imports are not the program's
        previous = gettrace();
        entered = true;
        py::object wanted = py::bool_(enabled) ? owner.attr("stored_trace") : py::object(py::none());
        {
            ScopeFail cleanup([&] { restore(); });
            if (!wanted.is(previous)) owner.attr("settrace_quietly")(wanted);
        }
    }
    void restore() {
        if (!entered) return;
        entered = false;
        ToolScope tool;
        if (!gettrace().is(previous)) owner.attr("settrace_quietly")(previous);
    }
    bool exit(py::args) {
        restore();
        return false;
    }
};

void build_debugger_trace(py::module_ &m) {
    PyClass(m, "DebuggerTrace")
        .doc("Keeps the trace function installed at start and switches between it and no tracing "
             "while debugger speed-ups are on.")
        .attr("stored_trace", py::none())
        .def_property_readonly("speedups_enabled", &speedups_enabled)
        .def("disable_trace", [](py::object self) { self.attr("settrace_quietly")(py::none()); })
        .def("enable_trace", [](py::object self) { self.attr("settrace_quietly")(self.attr("stored_trace")); })
        .def("settrace_quietly", &method_settrace_quietly, py::arg("trace_func"))
        .def("trace", [](py::object self, py::object enabled) { return DebuggerTraceContext{self, enabled, {}}; },
             py::arg("enabled"))
        .def("store_trace", [](py::object self, py::object trace) { self.attr("stored_trace") = trace; },
             py::arg("trace"))
        .build();
}

}  // namespace

TRELLIC_SUBMODULE("utils.trace", m) {
    def_function(
        m, "settrace_quietly", [](py::object trace_func) { settrace_quietly(trace_func); }, py::arg("trace_func"));
    bind_class<NoTraceContext>(m, "_NoTraceContext", [](auto &cls) {
        cls.def("__enter__", &NoTraceContext::enter).def("__exit__", &NoTraceContext::exit);
    });
    def_function(
        m, "no_trace", [] { return NoTraceContext{}; }, "Runs the block with no trace function on this thread.");

    bind_class<DebuggerTraceContext>(m, "_DebuggerTraceContext", [](auto &cls) {
        cls.def("__enter__", &DebuggerTraceContext::enter).def("__exit__", &DebuggerTraceContext::exit);
    });
    build_debugger_trace(m);
    m.attr("debugger_trace") = m.attr("DebuggerTrace")();
}

}  // namespace trellic::utils

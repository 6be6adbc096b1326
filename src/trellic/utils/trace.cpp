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

#include <functional>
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

// `sys.gettrace()`: the function taken once, called around every module body.
py::object gettrace() {
    static PyObject *const function =
        py::object(trellic::imported_module("sys").attr("gettrace")).release().ptr();  // kept for the life of the process
    PyObject *trace = PyObject_CallNoArgs(function);
    if (!trace) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(trace);
}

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
        enter_with([&] { return truthy(enabled); });
    }
    // `enabled` asked only when a trace function is stored: without one the
    // block runs untraced either way.
    void enter_with(const std::function<bool()> &traced) {
        if (entered) throw py::value_error("the trace context is already entered");
        ToolScope tool;  // its imports are not the program's
        previous = gettrace();
        entered = true;
        ScopeFail cleanup([&] { restore(); });
        py::object stored = owner.attr("stored_trace");
        py::object wanted = !stored.is_none() && traced() ? stored : py::object(py::none());
        if (!wanted.is(previous)) owner.attr("settrace_quietly")(wanted);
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

// `DebuggerTrace.trace` as this module defines it.
py::handle &defined_trace_method() {
    static py::handle method;  // the class's own function, alive as long as the class
    return method;
}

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
    defined_trace_method() = py::handle(PyDict_GetItemString(
        reinterpret_cast<PyTypeObject *>(m.attr("DebuggerTrace").ptr())->tp_dict, "trace"));
    m.attr("debugger_trace") = m.attr("DebuggerTrace")();
}

// What `with debugger_trace.trace(traced()):` does, without a context object
// and its Python calls for every module body; a `trace` method put in the
// class's place is called as that statement would call it.
void with_debugger_trace(const std::function<bool()> &traced, const std::function<void()> &body) {
    // Around every module's body: the module and the names are found once.
    static LoadedModule &module = immortal<LoadedModule>(full_name("utils.trace"));
    static PyObject *const owner_name = PyUnicode_InternFromString("debugger_trace"),
                           *const trace_name = PyUnicode_InternFromString("trace");  // kept for the life of the process
    if (!owner_name || !trace_name) throw py::error_already_set();
    py::object owner = module.get().attr(owner_name);
    // As the class holds it (a lookup through its bases that binds nothing).
    PyObject *method = _PyType_Lookup(Py_TYPE(owner.ptr()), trace_name);
    if (method != defined_trace_method().ptr()) {
        py::object context;
        {
            ToolScope tool;
            context = owner.attr("trace")(traced());
        }
        with_context(context, body);
        return;
    }
    DebuggerTraceContext context{owner, py::none(), {}};
    context.enter_with(traced);
    try {
        body();
    } catch (...) {
        context.restore();
        throw;
    }
    context.restore();
}

}  // namespace trellic::utils

// The bridge's patches of pydevd: the logged breakpoint changes, the trace
// dispatch that runs the frame-exit callbacks, and pydevd's silenced log.
//
// Frame-exit callbacks. pydevd traces a frame through a per-frame trace function
// which the interpreter calls with each event of the frame; on every "return"
// and "exception" event the bridge calls the callables of
// `callbacks.on_frame_exit` with the frame, before pydevd sees the event.
// pydevd has two tracers:
//   - the pure-Python one, whose per-frame function is the method
//     `PyDBFrame.trace_dispatch`: the bridge puts `trace_dispatch_wrapper` in the
//     class in its place;
//   - the compiled one (pydevd's speed-ups), whose classes cannot be changed.
//     There the bridge wraps the trace functions that the running debugger hands
//     to the interpreter: its `trace_dispatch` entry, the thread tracers that
//     `fix_top_level_trace_and_get_trace_func` makes, and the calling thread's
//     current one. A `FrameExitTracer` runs the callbacks for its frame and wraps
//     whatever trace function the wrapped one answers for the frame's next
//     events, so that the frame stays wrapped.
// Both wrappers are C types with vectorcall: they sit on the path of every trace
// event of every traced frame.
#include <Python.h>
#include <structmember.h>

#include "trellic/debugger/bridge.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/interop/interop.h"

namespace trellic::debugger {

namespace {

// --- Calling the frame-exit callbacks -----------------------------------------------

bool is_exit_event(PyObject *event) {
    if (!PyUnicode_Check(event)) {
        // Not a text: compare as the interpreter would.
        for (const char *name : {"return", "exception"}) {
            PyObject *text = PyUnicode_FromString(name);
            if (!text) return false;
            int equal = PyObject_RichCompareBool(event, text, Py_EQ);
            Py_DECREF(text);
            // A failed comparison is no match; an interrupt stays pending for the caller.
            if (equal < 0 && !clear_error_if(PyExc_Exception)) return false;
            if (equal == 1) return true;
        }
        return false;
    }
    return PyUnicode_CompareWithASCIIString(event, "return") == 0 ||
           PyUnicode_CompareWithASCIIString(event, "exception") == 0;
}

// Calls every callback with the frame, in list order; -1 with an exception set
// when one fails.
int call_exit_callbacks(PyObject *bridge, PyObject *frame) {
    PyObject *callbacks = PyObject_GetAttrString(bridge, "callbacks");
    if (!callbacks) return -1;
    PyObject *list = PyObject_GetAttrString(callbacks, "on_frame_exit");
    Py_DECREF(callbacks);
    if (!list) return -1;
    // A snapshot: a callback may change the list.
    PyObject *items = PySequence_Tuple(list);
    Py_DECREF(list);
    if (!items) return -1;
    Py_ssize_t n = PyTuple_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *result = PyObject_CallOneArg(PyTuple_GET_ITEM(items, i), frame);
        if (!result) {
            Py_DECREF(items);
            return -1;
        }
        Py_DECREF(result);
    }
    Py_DECREF(items);
    return 0;
}

// The event and the frame of a trace call: the keywords "event" and "frame" when
// given and true, else the positional arguments at `frame_at` and `frame_at + 1`.
// Returns borrowed references; false with IndexError set when one is missing.
bool event_and_frame(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Py_ssize_t frame_at,
                     PyObject **frame, PyObject **event) {
    *frame = nullptr;
    *event = nullptr;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject *name = PyTuple_GET_ITEM(kwnames, i);
            PyObject *value = args[nargs + i];
            int is_true = PyObject_IsTrue(value);
            if (is_true < 0) return false;
            if (!is_true) continue;
            if (PyUnicode_CompareWithASCIIString(name, "event") == 0) *event = value;
            if (PyUnicode_CompareWithASCIIString(name, "frame") == 0) *frame = value;
        }
    }
    if (!*event) {
        if (nargs <= frame_at + 1) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            return false;
        }
        *event = args[frame_at + 1];
    }
    if (!*frame) {
        if (nargs <= frame_at) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            return false;
        }
        *frame = args[frame_at];
    }
    return true;
}

// Runs the callbacks when the call is an exit event; -1 on error.
int on_event(PyObject *bridge, PyObject *const *args, size_t nargsf, PyObject *kwnames, Py_ssize_t frame_at) {
    PyObject *frame, *event;
    if (!event_and_frame(args, PyVectorcall_NARGS(nargsf), kwnames, frame_at, &frame, &event)) return -1;
    if (!is_exit_event(event)) return PyErr_Occurred() ? -1 : 0;
    return call_exit_callbacks(bridge, frame);
}

// --- trace_dispatch_wrapper: the method in PyDBFrame ---------------------------------

struct MethodWrapper {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *wrapped;
    PyObject *bridge;
};

PyObject *method_wrapper_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // The caller's reference may go while the call runs (pydevd replaces the
    // frame's trace function from inside it).
    py::object keep = py::reinterpret_borrow<py::object>(self);
    auto *w = reinterpret_cast<MethodWrapper *>(self);
    // Bound to a PyDBFrame: (tracer, frame, event, arg).
    if (on_event(w->bridge, args, nargsf, kwnames, 1) < 0) return nullptr;
    return PyObject_Vectorcall(w->wrapped, args, nargsf, kwnames);
}

PyObject *method_wrapper_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// --- FrameExitTracer: a trace function of the compiled tracer -------------------------

struct FrameExitTracer {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *wrapped;
    PyObject *bridge;
};

PyTypeObject *frame_exit_tracer_type();
PyObject *frame_exit_tracer_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames);

PyObject *new_frame_exit_tracer(PyObject *wrapped, PyObject *bridge) {
    auto *t = PyObject_GC_New(FrameExitTracer, frame_exit_tracer_type());
    if (!t) return nullptr;
    t->vectorcall = frame_exit_tracer_call;
    Py_INCREF(wrapped);
    t->wrapped = wrapped;
    Py_INCREF(bridge);
    t->bridge = bridge;
    PyObject_GC_Track(t);
    return reinterpret_cast<PyObject *>(t);
}

// The trace function to keep for the frame: None stays None (the frame keeps
// this one), the wrapped function's own answer keeps this wrapper, anything else
// is wrapped in turn.
PyObject *keep_wrapped(PyObject *self, PyObject *result) {
    if (!result || result == Py_None || Py_IS_TYPE(result, frame_exit_tracer_type())) return result;
    auto *t = reinterpret_cast<FrameExitTracer *>(self);
    int same = result == t->wrapped ? 1 : PyObject_RichCompareBool(result, t->wrapped, Py_EQ);
    if (same < 0 && !clear_error_if(PyExc_Exception)) {
        Py_DECREF(result);
        return nullptr;
    }
    if (same == 1) {
        Py_DECREF(result);
        Py_INCREF(self);
        return self;
    }
    PyObject *wrapped = new_frame_exit_tracer(result, t->bridge);
    Py_DECREF(result);
    return wrapped;
}

PyObject *frame_exit_tracer_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // See method_wrapper_call.
    py::object keep = py::reinterpret_borrow<py::object>(self);
    auto *t = reinterpret_cast<FrameExitTracer *>(self);
    // A trace function: (frame, event, arg).
    if (on_event(t->bridge, args, nargsf, kwnames, 0) < 0) return nullptr;
    return keep_wrapped(self, PyObject_Vectorcall(t->wrapped, args, nargsf, kwnames));
}

template <typename T>
int wrapper_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *w = reinterpret_cast<T *>(self);
    Py_VISIT(w->wrapped);
    Py_VISIT(w->bridge);
    return 0;
}

template <typename T>
int wrapper_clear(PyObject *self) {
    auto *w = reinterpret_cast<T *>(self);
    Py_CLEAR(w->wrapped);
    Py_CLEAR(w->bridge);
    return 0;
}

template <typename T>
void wrapper_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    wrapper_clear<T>(self);
    PyObject_GC_Del(self);
}

template <typename T>
PyMemberDef *wrapper_members() {
    static PyMemberDef members[] = {
        {"__wrapped__", T_OBJECT, offsetof(T, wrapped), READONLY, "the trace function it wraps"},
        {nullptr, 0, 0, 0, nullptr},
    };
    return members;
}

template <typename T>
void fill_wrapper_type(PyTypeObject &type, const char *name, const char *doc) {
    type.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
    type.tp_name = name;
    type.tp_doc = doc;
    type.tp_basicsize = sizeof(T);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    type.tp_vectorcall_offset = offsetof(T, vectorcall);
    type.tp_call = PyVectorcall_Call;
    type.tp_traverse = &wrapper_traverse<T>;
    type.tp_clear = &wrapper_clear<T>;
    type.tp_dealloc = &wrapper_dealloc<T>;
    type.tp_members = wrapper_members<T>();
}

PyTypeObject *method_wrapper_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{};  // every slot empty
        fill_wrapper_type<MethodWrapper>(t, "kavesto.trellic.debugger.debugger_bridge.trace_dispatch_wrapper",
                                         "pydevd's per-frame trace dispatch, running the frame-exit callbacks.");
        t.tp_descr_get = method_wrapper_get;
        return t;
    }();
    static bool ready = PyType_Ready(&type) == 0;
    if (!ready) throw py::error_already_set();
    return &type;
}

PyTypeObject *frame_exit_tracer_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{};  // every slot empty
        fill_wrapper_type<FrameExitTracer>(t, "kavesto.trellic.debugger.debugger_bridge.FrameExitTracer",
                                           "A trace function of pydevd, running the frame-exit callbacks.");
        return t;
    }();
    static bool ready = PyType_Ready(&type) == 0;
    if (!ready) throw py::error_already_set();
    return &type;
}

py::object new_method_wrapper(py::handle wrapped, py::handle bridge) {
    auto *w = PyObject_GC_New(MethodWrapper, method_wrapper_type());
    if (!w) throw py::error_already_set();
    w->vectorcall = method_wrapper_call;
    w->wrapped = py::reinterpret_borrow<py::object>(wrapped).release().ptr();
    w->bridge = py::reinterpret_borrow<py::object>(bridge).release().ptr();
    PyObject_GC_Track(w);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(w));
}

py::object wrap_tracer(py::handle tracer, py::handle bridge) {
    if (tracer.is_none() || Py_IS_TYPE(tracer.ptr(), frame_exit_tracer_type()))
        return py::reinterpret_borrow<py::object>(tracer);
    PyObject *wrapped = new_frame_exit_tracer(tracer.ptr(), bridge.ptr());
    if (!wrapped) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(wrapped);
}

// The compiled tracer: wraps the running debugger's trace entry points.
void wrap_compiled_tracer(py::object self) {
    py::object debugger = debugger_of(self);
    if (debugger.is_none()) return;
    py::object previous = debugger.attr("trace_dispatch");
    py::object entry = wrap_tracer(previous, self);
    debugger.attr("trace_dispatch") = entry;
    record_patch(self, debugger, "trace_dispatch", previous, entry);

    py::object fix_top_level = debugger.attr("fix_top_level_trace_and_get_trace_func");
    py::object bridge = self;
    py::cpp_function fix_wrapper(
        [fix_top_level, bridge](py::object py_db, py::object frame) -> py::object {
            py::tuple answer = fix_top_level(py_db, frame);
            if (answer.size() != 2 || answer[0].is_none()) return std::move(answer);
            return py::make_tuple(wrap_tracer(answer[0], bridge), answer[1]);
        },
        py::name("fix_top_level_trace_and_get_trace_func"), py::arg("py_db"), py::arg("frame"));
    debugger.attr("fix_top_level_trace_and_get_trace_func") = fix_wrapper;
    record_patch(self, debugger, "fix_top_level_trace_and_get_trace_func", fix_top_level, fix_wrapper);

    // The calling thread already runs under a thread tracer of the debugger.
    py::object current = py::module_::import("sys").attr("gettrace")();
    if (current.is_none() || Py_IS_TYPE(current.ptr(), frame_exit_tracer_type())) return;
    py::object wrapped = wrap_tracer(current, self);
    py::module_::import("pydevd_tracing").attr("SetTrace")(wrapped);
    // The thread's tracer as pydevd puts it back later (`enable_tracing()`).
    py::object local = py::getattr(debugger, "_local_thread_trace_func", py::none());
    if (!local.is_none() && py::getattr(local, "thread_trace_func", py::none()).is(current))
        local.attr("thread_trace_func") = wrapped;
}

bool uses_compiled_tracer() {
    py::object dispatch = py::module_::import("_pydevd_bundle.pydevd_trace_dispatch");
    return truthy(py::getattr(dispatch, "USING_CYTHON", py::bool_(false)));
}

void patch_trace_dispatch(py::object self) {
    py::object PyDBFrame = py::module_::import("_pydevd_bundle.pydevd_frame").attr("PyDBFrame");
    py::object previous = PyDBFrame.attr("__dict__")["trace_dispatch"];
    py::object wrapper = new_method_wrapper(previous, self);
    py::setattr(PyDBFrame, "trace_dispatch", wrapper);
    record_patch(self, PyDBFrame, "trace_dispatch", previous, wrapper);
    if (uses_compiled_tracer()) wrap_compiled_tracer(self);
}

// --- Breakpoint changes ------------------------------------------------------------------

void patch_breakpoints_changed(py::object self) {
    py::object PyDB = py::module_::import("pydevd").attr("PyDB");
    py::object wrapped = PyDB.attr("__dict__")["on_breakpoints_changed"];
    py::object bridge = self;
    py::cpp_function wrapper(
        [wrapped, bridge](py::args args, py::kwargs kwargs) -> py::object {
            py::object result = wrapped(*args, **kwargs);
            if (py::object(bridge.attr("known_breakpoints")).equal(py::object(bridge.attr("copy_breakpoints")()))) return result;
            bridge.attr("known_breakpoints") = bridge.attr("copy_breakpoints")();
            diagnostics::log_info("Breakpoints changed", bridge.attr("describe_breakpoints")());
            return result;
        },
        py::name("on_breakpoints_changed"), py::is_method(PyDB));
    py::setattr(PyDB, "on_breakpoints_changed", wrapper);
    record_patch(self, PyDB, "on_breakpoints_changed", wrapped, wrapper);
}

// --- pydevd's log ------------------------------------------------------------------------

void silence_pydevd_log(py::object self) {
    py::module_::import("_pydev_bundle");
    py::object net_commands;
    try {
        net_commands = py::module_::import("_pydevd_bundle.pydevd_process_net_command");
        py::module_::import("pydevd_tracing");
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ImportError)) return;
        throw;
    }
    // pydevd calls these with a message and its format arguments.
    py::object log = net_commands.attr("pydev_log");
    for (const char *name : {"critical", "warn", "info", "error_once"}) {
        py::cpp_function quiet([](py::object, py::args) {}, py::name(name), py::arg("msg"));
        py::object previous = py::getattr(log, name, py::none());
        py::setattr(log, name, quiet);
        record_patch(self, log, name, previous, quiet);
    }
    py::object pydev_log = py::module_::import("_pydev_bundle.pydev_log");
    py::cpp_function ignore_call([](py::args, py::kwargs) {}, py::name("ignore_call"));
    py::object previous = py::getattr(pydev_log, "error", py::none());
    py::setattr(pydev_log, "error", ignore_call);
    record_patch(self, pydev_log, "error", previous, ignore_call);
}

}  // namespace

void add_patch_methods(PyClass &cls) {
    // Readied here, so that the trace path never has to.
    method_wrapper_type();
    frame_exit_tracer_type();
    cls.def("silence_pydevd_log", &silence_pydevd_log)
        .def("patch_trace_dispatch", &patch_trace_dispatch)
        .def("patch_breakpoints_changed", &patch_breakpoints_changed);
}

}  // namespace trellic::debugger

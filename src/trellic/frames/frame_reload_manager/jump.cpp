// Moving a frame that the debugger holds suspended, from the reload thread.
//
// The interpreter changes a frame's line only from a trace function: it accepts
// `f_lineno = n` when the *calling* thread is inside a "line" trace event, and
// after that trace function returns, the traced thread reloads its position
// and value stack from the frame. The frames handed to the jump are held by the
// debugger inside exactly such a call on their own thread, but the jump runs on
// the reload thread. So the jump first makes sure that the frame is the one its
// thread is tracing at a "line" event right now (an outer frame of that stack,
// or a frame stopped at another event, would resume from a position the change
// does not match), and then sets the line with the calling thread standing in
// for the traced one: its current trace event and its exception stack are those
// of the traced thread for the duration of the assignment, and tracing is off on
// the calling thread meanwhile. Anything the interpreter refuses raises its own
// ValueError.
#include <Python.h>
#include <frameobject.h>

#include "trellic/frames/frames.h"
#include "trellic/interop/interop.h"

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "the frame jump knows the frame objects of CPython 3.11"
#endif

namespace trellic::frames {

namespace {

// The head of CPython 3.11's frame object (Include/internal/pycore_frame.h).
// `f_lineno` is non-zero only while a trace function runs for this frame.
struct FrameHead {
    PyObject_HEAD
    PyFrameObject *f_back;
    void *f_frame;
    PyObject *f_trace;
    int f_lineno;
    char f_trace_lines;
    char f_trace_opcodes;
    char f_fast_as_locals;
};

constexpr const char *kNotTraced = "f_lineno can only be set by a trace function";

[[noreturn]] void refuse(const char *message) {
    raise_error(PyExc_ValueError, message);
}

// The thread state whose stack holds the frame, or nullptr.
PyThreadState *owner_of(PyFrameObject *target) {
    PyInterpreterState *interp = PyThreadState_Get()->interp;
    for (PyThreadState *ts = PyInterpreterState_ThreadHead(interp); ts; ts = PyThreadState_Next(ts)) {
        PyFrameObject *frame = PyThreadState_GetFrame(ts);  // new reference or NULL
        while (frame) {
            if (frame == target) {
                Py_DECREF(frame);
                return ts;
            }
            PyFrameObject *back = PyFrame_GetBack(frame);
            Py_DECREF(frame);
            frame = back;
        }
    }
    return nullptr;
}

// Why the jump would be refused, or nullptr with the thread state that runs the
// frame in `owner` (found by one walk over every thread's frames).
const char *refusal(py::handle frame, PyThreadState **owner) {
    if (!PyFrame_Check(frame.ptr())) throw py::type_error("the jump needs a frame object");
    auto *head = reinterpret_cast<FrameHead *>(frame.ptr());
    // The layout above must be the running interpreter's.
    py::object trace = frame.attr("f_trace");
    if ((head->f_trace ? head->f_trace : Py_None) != trace.ptr()) refuse("can't jump: unknown frame layout");
    if (!head->f_trace) return kNotTraced;
    *owner = owner_of(reinterpret_cast<PyFrameObject *>(frame.ptr()));
    if (!*owner || (*owner)->tracing <= 0 || head->f_lineno == 0) return kNotTraced;
    if ((*owner)->tracing_what != PyTrace_LINE) return "can only jump from a 'line' trace event";
    return nullptr;
}

}  // namespace

const char *jump_refusal(py::handle frame) {
    PyThreadState *owner = nullptr;
    return refusal(frame, &owner);
}

void set_frame_line(py::handle frame, long line) {
    PyThreadState *owner = nullptr;
    if (const char *refused = refusal(frame, &owner)) refuse(refused);
    PyThreadState *self = PyThreadState_Get();
    py::int_ target(line);
    int saved_what = self->tracing_what;
    _PyErr_StackItem *saved_exc_info = self->exc_info;
    PyThreadState_EnterTracing(self);
    self->tracing_what = PyTrace_LINE;
    self->exc_info = owner->exc_info;
    int status = PyObject_SetAttrString(frame.ptr(), "f_lineno", target.ptr());
    self->exc_info = saved_exc_info;
    self->tracing_what = saved_what;
    PyThreadState_LeaveTracing(self);
    if (status < 0) throw py::error_already_set();
}

}  // namespace trellic::frames

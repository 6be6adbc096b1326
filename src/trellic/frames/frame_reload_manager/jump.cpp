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
//
// A restart goes on from there into the frame's guard. The line jump leaves the
// frame at the first instruction of the function's first line, its RESUME, with
// an empty value stack (`prev_instr` points at that instruction). When the trace
// function returns, 3.11's eval loop (the DO_TRACING path of ceval.c) reloads
// its position from the frame, `next_instr = frame->prev_instr`, and dispatches
// the instruction found there, not the one after it. An armed function guard
// would jump from its test straight to the body, so for one the restart moves
// `prev_instr` on to the guard's own first instruction, just past the test; the
// guard then reads the mode whatever its switch says. That move goes through the
// frame's interpreter record, checked against the frame object first; a frame
// found anywhere else than at that RESUME with an empty stack goes through its
// test as compiled instead (its guard is disarmed, and the switch is on).
#include <Python.h>
#include <frameobject.h>
#include <opcode.h>

#include "trellic/diagnostics/logger.h"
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

// The head of CPython 3.11's interpreter frame, `_PyInterpreterFrame`
// (Include/internal/pycore_frame.h), up to its locals.
struct InterpreterFrame {
    PyFunctionObject *f_func;
    PyObject *f_globals;
    PyObject *f_builtins;
    PyObject *f_locals;
    PyCodeObject *f_code;
    PyFrameObject *frame_obj;
    InterpreterFrame *previous;
    _Py_CODEUNIT *prev_instr;
    int stacktop;  // the top of the value stack, counted from the first local
    bool is_entry;
    char owner;
};
constexpr char kOwnedByThread = 0;  // FRAME_OWNED_BY_THREAD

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

namespace {

// The frame's interpreter record, when the layout above is the running
// interpreter's for it: the record points back at the frame object and holds
// the code, globals and builtins the frame object gives.
InterpreterFrame *interpreter_frame(py::handle frame) {
    auto *head = reinterpret_cast<FrameHead *>(frame.ptr());
    auto *record = static_cast<InterpreterFrame *>(head->f_frame);
    auto *object = reinterpret_cast<PyFrameObject *>(frame.ptr());
    py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(PyFrame_GetCode(object)));
    py::object globals = py::reinterpret_steal<py::object>(PyFrame_GetGlobals(object));
    py::object builtins = py::reinterpret_steal<py::object>(PyFrame_GetBuiltins(object));
    if (!record || record->frame_obj != object || record->owner != kOwnedByThread ||
        reinterpret_cast<PyObject *>(record->f_code) != code.ptr() || record->f_globals != globals.ptr() ||
        record->f_builtins != builtins.ptr())
        refuse("can't jump: unknown frame layout");
    return record;
}

bool at_resume(const InterpreterFrame *record, const GuardBody &guard) {
    PyCodeObject *code = record->f_code;
    if (record->prev_instr != _PyCode_CODE(code) + guard.resume) return false;
    int op = _Py_OPCODE(*record->prev_instr);
    return (op == RESUME || op == RESUME_QUICK) && record->stacktop == code->co_nlocalsplus;
}

}  // namespace

void restart_in_guard(py::handle frame, long line) {
    if (!PyFrame_Check(frame.ptr())) throw py::type_error("the jump needs a frame object");
    py::object code = frame.attr("f_code");
    std::optional<GuardBody> guard = function_guard_body(code.ptr());
    if (!guard) {  // a module or class guard, or code that was never armed: it tests its switch
        set_frame_line(frame, line);
        return;
    }
    if (const char *refused = jump_refusal(frame)) refuse(refused);
    InterpreterFrame *record = interpreter_frame(frame);
    set_frame_line(frame, line);
    if (reinterpret_cast<FrameHead *>(frame.ptr())->f_frame != record || !at_resume(record, *guard)) {
        hold_off_guard(code.ptr());
        diagnostics::log_warning(py::str("Restarted frame goes through its guard's test"));
        return;
    }
    record->prev_instr = _PyCode_CODE(record->f_code) + guard->body;
}

}  // namespace trellic::frames

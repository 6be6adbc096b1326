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
//
// A jump out of `except` blocks takes the frame's saved exceptions off its value
// stack and makes the outermost one the thread's handled exception again. But
// the trace function that holds the frame may put back, as it returns, the
// handled exception it found when the line event came, the exception of the
// frame's block: pydevd's compiled tracer saves the exception state as it enters
// its own `try` block and restores it as it leaves, and a trace function that
// waits in an `except` of its own gets back what was handled before that block.
// The program would then see that exception as still handled after the restart.
// So what the jump left is kept and handed over again when the frame's guard
// runs (`leave_jumped_blocks`).
//
// The jump also takes the `__exit__` of each `with` block it leaves off the
// value stack, uncalled: a lock the old frame holds would stay held, and the new
// code would wait for it. So the jump keeps those it finds, and the frame calls
// them, innermost first, when its guard runs, as leaving the blocks would have.
// They are found as an exception at the frame's instruction would find them:
// its handler in the code's exception table, that handler's own handler and so
// on outwards; a handler that starts `PUSH_EXC_INFO; WITH_EXCEPT_START` is a
// `with` block's, and its entry's stack depth names the slot below it that holds
// the block's `__exit__`. The other values the jump takes off the stack (a loop's
// iterator, a saved exception) are let go there too, not on the reload thread: a
// generator the frame iterated closes, running its `finally`, on its own thread.
#include <Python.h>
#include <frameobject.h>
#include <opcode.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "trellic/diagnostics/logger.h"
#include "trellic/frames/frames.h"
#include "trellic/interop/interop.h"
#include "trellic/tool_scope.h"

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
    PyObject *localsplus[1];  // the fast locals, then the value stack
};
constexpr char kOwnedByThread = 0;  // FRAME_OWNED_BY_THREAD

// A value the jump took off the frame's stack, held until the frame's own thread
// lets it go; `exit` when it is the `__exit__` of a `with` block left.
struct Popped {
    py::object value;
    bool exit = false;
};

// What a jump left behind for the frame to finish on its own thread: the values
// it took off the stack, from the top (each `with` block's `__exit__` among
// them), and the handled exception its `except` blocks leave (when it changed).
struct LeftBlocks {
    std::vector<Popped> popped;
    std::optional<py::object> handled;
};

// By frame, until the frame's guard takes them (held under the GIL).
std::unordered_map<PyObject *, LeftBlocks> &left_blocks() {
    static auto &table = immortal<std::unordered_map<PyObject *, LeftBlocks>>();
    return table;
}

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

namespace {

// The frame's interpreter record, when the layout above is the running
// interpreter's for it (else nullptr): the record points back at the frame
// object and holds the code, globals and builtins the frame object gives.
InterpreterFrame *known_record(py::handle frame) {
    auto *head = reinterpret_cast<FrameHead *>(frame.ptr());
    auto *record = static_cast<InterpreterFrame *>(head->f_frame);
    auto *object = reinterpret_cast<PyFrameObject *>(frame.ptr());
    py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(PyFrame_GetCode(object)));
    py::object globals = py::reinterpret_steal<py::object>(PyFrame_GetGlobals(object));
    py::object builtins = py::reinterpret_steal<py::object>(PyFrame_GetBuiltins(object));
    if (!record || record->frame_obj != object || record->owner != kOwnedByThread ||
        reinterpret_cast<PyObject *>(record->f_code) != code.ptr() || record->f_globals != globals.ptr() ||
        record->f_builtins != builtins.ptr())
        return nullptr;
    return record;
}

InterpreterFrame *interpreter_frame(py::handle frame) {
    InterpreterFrame *record = known_record(frame);
    if (!record) refuse("can't jump: unknown frame layout");
    return record;
}

// One entry of a code's exception table (Objects/exception_handling_notes.txt):
// the code units it covers, its handler, and the stack depth the handler finds.
struct Handler {
    int start = 0, end = 0, target = 0, depth = 0;
    bool lasti = false;
};

std::vector<Handler> exception_table(PyCodeObject *code) {
    std::vector<Handler> out;
    const auto *at = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(code->co_exceptiontable));
    const unsigned char *end = at + PyBytes_GET_SIZE(code->co_exceptiontable);
    auto varint = [&](int &value) {
        if (at >= end) return false;
        unsigned char byte = *at++;
        value = byte & 63;
        while (byte & 64) {
            if (at >= end) return false;
            byte = *at++;
            value = (value << 6) | (byte & 63);
        }
        return true;
    };
    Handler h;
    int length = 0, depth_lasti = 0;
    while (varint(h.start) && varint(length) && varint(h.target) && varint(depth_lasti)) {
        h.end = h.start + length;
        h.depth = depth_lasti >> 1;
        h.lasti = depth_lasti & 1;
        out.push_back(h);
    }
    return out;
}

// Whether `exit` is what a `with` statement takes as `__exit__`: a bound method
// or a built-in method of that name (read from the objects, not by attribute).
bool is_exit_method(PyObject *exit) {
    const char *name = nullptr;
    if (PyMethod_Check(exit) && PyFunction_Check(PyMethod_GET_FUNCTION(exit)))
        name = PyUnicode_AsUTF8(reinterpret_cast<PyFunctionObject *>(PyMethod_GET_FUNCTION(exit))->func_name);
    else if (PyCFunction_Check(exit))
        name = reinterpret_cast<PyCFunctionObject *>(exit)->m_ml->ml_name;
    if (!name) PyErr_Clear();
    return name && std::strcmp(name, "__exit__") == 0;
}

// A `with` block the frame stands in: the value-stack slot of its `__exit__`.
struct OpenWith {
    int slot;
    py::object exit;
};

// The `with` blocks that the frame's current instruction stands in, innermost
// first; none when the frame's layout is not the known one.
std::vector<OpenWith> open_with_blocks(InterpreterFrame *record) {
    std::vector<OpenWith> blocks;
    if (!record || !record->prev_instr) return blocks;
    PyCodeObject *code = record->f_code;
    py::object compiled = py::reinterpret_steal<py::object>(PyCode_GetCode(code));
    if (!compiled) throw py::error_already_set();
    const char *units = PyBytes_AS_STRING(compiled.ptr());
    int size = static_cast<int>(PyBytes_GET_SIZE(compiled.ptr()) / 2);
    auto op_at = [&](int i) { return i >= 0 && i < size ? static_cast<unsigned char>(units[2 * i]) : -1; };
    int depth = record->stacktop - code->co_nlocalsplus;
    int at = static_cast<int>(record->prev_instr - _PyCode_CODE(code));
    if (depth <= 0 || at < 0 || at >= size) return blocks;
    std::vector<Handler> table = exception_table(code);
    for (size_t step = 0; step < table.size(); ++step) {
        auto found = std::find_if(table.begin(), table.end(),
                                  [&](const Handler &h) { return h.start <= at && at < h.end; });
        // Handlers stand after what they cover: anything else is not followed.
        if (found == table.end() || found->target <= at) break;
        int slot = found->depth - 1;
        if (found->lasti && op_at(found->target) == PUSH_EXC_INFO && op_at(found->target + 1) == WITH_EXCEPT_START &&
            slot >= 0 && slot < depth) {
            PyObject *exit = record->localsplus[code->co_nlocalsplus + slot];
            if (exit && is_exit_method(exit)) blocks.push_back({slot, py::reinterpret_borrow<py::object>(exit)});
        }
        at = found->target;
    }
    return blocks;
}

}  // namespace

const char *jump_refusal(py::handle frame) {
    PyThreadState *owner = nullptr;
    return refusal(frame, &owner);
}

void set_frame_line(py::handle frame, long line) {
    PyThreadState *owner = nullptr;
    if (const char *refused = refusal(frame, &owner)) refuse(refused);
    InterpreterFrame *record = known_record(frame);
    std::vector<OpenWith> open = open_with_blocks(record);
    // The stack as it stands, held: the jump's pops must not free on this thread.
    std::vector<py::object> stack;
    if (record)
        for (int i = record->f_code->co_nlocalsplus; i < record->stacktop; ++i)
            stack.push_back(py::reinterpret_borrow<py::object>(record->localsplus[i]));
    PyThreadState *self = PyThreadState_Get();
    py::int_ target(line);
    int saved_what = self->tracing_what;
    _PyErr_StackItem *saved_exc_info = self->exc_info;
    PyThreadState_EnterTracing(self);
    self->tracing_what = PyTrace_LINE;
    self->exc_info = owner->exc_info;
    PyObject *handled = owner->exc_info->exc_value;  // borrowed: compared only
    int status = PyObject_SetAttrString(frame.ptr(), "f_lineno", target.ptr());
    left_blocks().erase(frame.ptr());
    LeftBlocks left;
    if (status == 0 && record) {
        int depth = std::max(0, record->stacktop - record->f_code->co_nlocalsplus);
        for (int slot = static_cast<int>(stack.size()) - 1; slot >= depth; --slot) {
            bool exit = std::any_of(open.begin(), open.end(), [&](const OpenWith &w) { return w.slot == slot; });
            left.popped.push_back({std::move(stack[static_cast<size_t>(slot)]), exit});
        }
    }
    if (status == 0 && owner->exc_info->exc_value != handled)
        left.handled = py::reinterpret_borrow<py::object>(owner->exc_info->exc_value ? owner->exc_info->exc_value
                                                                                       : Py_None);
    if (status == 0 && (left.handled || !left.popped.empty())) left_blocks()[frame.ptr()] = std::move(left);
    self->exc_info = saved_exc_info;
    self->tracing_what = saved_what;
    PyThreadState_LeaveTracing(self);
    if (status < 0) throw py::error_already_set();
}

namespace {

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

void leave_jumped_blocks(py::handle frame) {
    auto found = left_blocks().find(frame.ptr());
    if (found == left_blocks().end()) return;
    LeftBlocks left = std::move(found->second);
    left_blocks().erase(found);
    {
        // As the blocks would have ended, innermost first: a `with` block's exit is
        // called, and every value is let go (a generator the frame iterated closes).
        UserScope user;
        for (Popped &popped : left.popped) {
            if (popped.exit) {
                PyObject *done = PyObject_CallFunctionObjArgs(popped.value.ptr(), Py_None, Py_None, Py_None, nullptr);
                if (done)
                    Py_DECREF(done);
                else
                    PyErr_WriteUnraisable(popped.value.ptr());
            }
            popped.value = py::object();
        }
    }
    if (left.handled) PyErr_SetHandledException(left.handled->is_none() ? nullptr : left.handled->ptr());
}

}  // namespace trellic::frames

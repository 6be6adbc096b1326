// The switch every guard reads first: the builtin `__dm_active__`, and the
// armed function guards that do not read it at all.
//
// A guarded body costs next to nothing while the switch is off: its guard loads
// one builtin and goes on. The switch is on while a frame has been sent back
// into its guard for a restart (from the jump until the handler takes the frame
// over), and while an active plugin can give mementos; only then does a guard
// read its frame's mode and call the memento builtin. The core sets the memento
// half again when plugins activate and when pydevd arrives.
//
// A function guard costs less still once it is armed: the first code unit of its
// test (`LOAD_GLOBAL __dm_active__; POP_JUMP_FORWARD_IF_FALSE body`) becomes a
// `JUMP_FORWARD` to the function's own body, written into the code's adaptive
// instructions (`co_code_adaptive`, which the interpreter runs and may rewrite
// itself). A call then runs one jump where it ran a builtin's load and a test.
// A restart does not need the test either: the jump to the handler moves the
// frame to the first instruction of the guard's body (jump.cpp). Module and
// class guards run once per body and keep their test.
//
// What everyone else reads of the code stays as compiled. `co_code` (what
// `marshal` writes into the bytecode cache, what `dis`, `code.replace`, pydevd
// and the interpreter's own `f_lineno` analysis read) comes from
// `_PyCode_GetCode`, which answers from the code's `_co_code` once that is set
// and otherwise makes it from the adaptive instructions. So the arming reads
// `co_code` first, and only patches a code whose `_co_code` then holds it. In
// CPython 3.11 `_co_code` is set there alone and let go of only when the code
// object is freed (`code_dealloc`; quickening rewrites the adaptive instructions
// only), so the cached instructions stay the compiled ones for the code's life.
// What the code compares equal to does change: 3.11 compares code objects by
// their adaptive instructions, so an armed code is unequal to an unarmed copy of
// itself. Where the tool compares code objects (a function that no text of its
// own names, as an alias `g = f`, is compared by its code), the old and the new
// code are in one state: each is armed as it is made, and the memento half
// disarms and arms them all; only a restart that goes through its guard's test
// leaves one disarmed (`hold_off_guard`).
//
// While the memento half is on, every guarded call must make its mementos: the
// armed guards are disarmed (their units written back) and armed again when it
// goes off; code armed meanwhile waits disarmed. The registry holds no
// reference: a code's extra slot tells it when the code is freed.
#include <Python.h>
#include <opcode.h>

// The inline caches of the instructions (`INLINE_CACHE_ENTRIES_LOAD_GLOBAL`).
#define Py_BUILD_CORE 1
#include <internal/pycore_code.h>
#undef Py_BUILD_CORE

#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "trellic/core/py_support.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/frames/frame_reload_manager/index.h"
#include "trellic/frames/frames.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/submodules.h"

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "the guard arming knows the code objects and instructions of CPython 3.11"
#endif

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

// --- arming

struct ArmedGuard {
    GuardBody places;
    int width = 1;                // code units the jump takes: 1, or 2 with an EXTENDED_ARG
    _Py_CODEUNIT jump[2] = {};    // the armed units
    _Py_CODEUNIT saved[2] = {};   // what they replace while armed
    bool armed = false;
};

// Every function guard found, armed or not, by its code. Entries leave when
// their code is freed.
std::unordered_map<PyCodeObject *, ArmedGuard> &registry() {
    static auto &table = immortal<std::unordered_map<PyCodeObject *, ArmedGuard>>();
    return table;
}

void forget_code(void *code) { registry().erase(static_cast<PyCodeObject *>(code)); }

// The extra slot of code objects that marks a registered one, -1 when the
// interpreter gives none (nothing is armed then).
Py_ssize_t extra_index() {
    static const Py_ssize_t index = _PyEval_RequestCodeExtraIndex(forget_code);
    return index;
}

// The inline cache units that follow `LOAD_GLOBAL`, from the interpreter's own
// definitions (the cache layout of 3.11's `LOAD_GLOBAL`), as its `opcode` module
// gives them without loading it; 3.11's two jumps of the test have none.
constexpr int kLoadGlobalCaches = static_cast<int>(INLINE_CACHE_ENTRIES_LOAD_GLOBAL);
static_assert(kLoadGlobalCaches > 0, "LOAD_GLOBAL has inline caches in 3.11");

_Py_CODEUNIT unit_at(const char *bytes, int i) {
    _Py_CODEUNIT unit;
    std::memcpy(&unit, bytes + 2 * static_cast<size_t>(i), sizeof unit);
    return unit;
}

bool is_text(PyObject *value, const char *text) {
    return PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, text) == 0;
}

// Where the guard's test begins: the first unit after the RESUME that ends the
// code's prologue (its cells, its free variables, a generator's start).
std::optional<int> test_unit(const char *units, int size) {
    int i = 0;
    for (; i < size; ++i) {
        int op = _Py_OPCODE(unit_at(units, i));
        if (op != MAKE_CELL && op != COPY_FREE_VARS && op != RETURN_GENERATOR && op != POP_TOP) break;
    }
    if (i >= size || _Py_OPCODE(unit_at(units, i)) != RESUME || _Py_OPARG(unit_at(units, i)) != 0) return std::nullopt;
    return i + 1;
}

// A function guard's test as the compiler laid it out, with the jump that skips
// it; nothing when anything is not as expected (the code then runs as compiled).
// Read from the compiled instructions (`co_code`, which stays cached from here on).
std::optional<ArmedGuard> function_guard(PyCodeObject *code) {
    if (!(code->co_flags & CO_OPTIMIZED)) return std::nullopt;  // a module or class body
    int size = static_cast<int>(Py_SIZE(code));
    // The cheap look first, at the adaptive units (the compiled ones until the
    // code first runs): only a guard's test makes the compiled text worth reading.
    std::optional<int> test = test_unit(code->co_code_adaptive, size);
    if (!test || *test + kLoadGlobalCaches + 1 >= size) return std::nullopt;
    _Py_CODEUNIT load = unit_at(code->co_code_adaptive, *test);
    PyObject *names = code->co_names;
    Py_ssize_t name = _Py_OPARG(load) >> 1;
    if (_Py_OPCODE(load) != LOAD_GLOBAL || (_Py_OPARG(load) & 1) || name >= PyTuple_GET_SIZE(names) ||
        !is_text(PyTuple_GET_ITEM(names, name), kSwitchVar))
        return std::nullopt;

    py::object compiled = py::reinterpret_steal<py::object>(PyCode_GetCode(code));
    if (!compiled) throw py::error_already_set();
    if (code->_co_code != compiled.ptr() || PyBytes_GET_SIZE(compiled.ptr()) != 2 * static_cast<Py_ssize_t>(size))
        return std::nullopt;
    const char *units = PyBytes_AS_STRING(compiled.ptr());
    // Not run yet: the adaptive units of the test are the compiled ones.
    size_t test_bytes = 2 * static_cast<size_t>(kLoadGlobalCaches + 1);
    if (std::memcmp(units + 2 * *test, code->co_code_adaptive + 2 * *test, test_bytes) != 0) return std::nullopt;
    if (test_unit(units, size) != test) return std::nullopt;
    for (int i = 1; i <= kLoadGlobalCaches; ++i)
        if (unit_at(units, *test + i) != 0) return std::nullopt;
    int at = *test + 1 + kLoadGlobalCaches;
    int arg = 0;
    if (_Py_OPCODE(unit_at(units, at)) == EXTENDED_ARG) {
        arg = _Py_OPARG(unit_at(units, at)) << 8;
        if (++at >= size) return std::nullopt;
    }
    _Py_CODEUNIT branch = unit_at(units, at);
    if (_Py_OPCODE(branch) != POP_JUMP_FORWARD_IF_FALSE) return std::nullopt;
    int body = at + 1;
    int target = body + (arg | _Py_OPARG(branch));
    if (body >= target || target >= size) return std::nullopt;
    // The body opens with the function guard's own test of its mode:
    // `'__dm_mode__' in locals()`.
    _Py_CODEUNIT first = unit_at(units, body);
    PyObject *consts = code->co_consts;
    if (_Py_OPCODE(first) != LOAD_CONST || _Py_OPARG(first) >= PyTuple_GET_SIZE(consts) ||
        !is_text(PyTuple_GET_ITEM(consts, _Py_OPARG(first)), kModeVar))
        return std::nullopt;

    ArmedGuard guard;
    guard.places = {*test - 1, body};
    int near = target - (*test + 1);
    if (near <= 0xFF) {
        guard.jump[0] = _Py_MAKECODEUNIT(JUMP_FORWARD, near);
    } else {
        int far = target - (*test + 2);
        if (far > 0xFFFF) return std::nullopt;
        guard.width = 2;
        guard.jump[0] = _Py_MAKECODEUNIT(EXTENDED_ARG, far >> 8);
        guard.jump[1] = _Py_MAKECODEUNIT(JUMP_FORWARD, far & 0xFF);
    }
    return guard;
}

_Py_CODEUNIT *test_of(PyCodeObject *code, const ArmedGuard &guard) {
    return _PyCode_CODE(code) + guard.places.resume + 1;
}

void arm(PyCodeObject *code, ArmedGuard &guard) {
    if (guard.armed || !code->_co_code) return;
    // What stands there now: the compiled load, or the form the interpreter
    // has specialized it to while the guard was disarmed.
    std::memcpy(guard.saved, test_of(code, guard), sizeof(_Py_CODEUNIT) * guard.width);
    std::memcpy(test_of(code, guard), guard.jump, sizeof(_Py_CODEUNIT) * guard.width);
    guard.armed = true;
}

void disarm(PyCodeObject *code, ArmedGuard &guard) {
    if (!guard.armed) return;
    std::memcpy(test_of(code, guard), guard.saved, sizeof(_Py_CODEUNIT) * guard.width);
    guard.armed = false;
}

void set_all_armed(bool on) {
    for (auto &[code, guard] : registry()) on ? arm(code, guard) : disarm(code, guard);
}

void register_guard(PyCodeObject *code) {
    Py_ssize_t index = extra_index();
    if (index < 0) return;
    void *extra = nullptr;
    if (_PyCode_GetExtra(reinterpret_cast<PyObject *>(code), index, &extra) < 0) throw py::error_already_set();
    if (extra) return;  // known already
    std::optional<ArmedGuard> guard = function_guard(code);
    if (!guard) return;
    if (_PyCode_SetExtra(reinterpret_cast<PyObject *>(code), index, code) < 0) throw py::error_already_set();
    ArmedGuard &entry = registry()[code] = *guard;
    if (!mementos_on) arm(code, entry);
}

}  // namespace

void arm_function_guards(py::handle code) {
    if (!PyCode_Check(code.ptr())) return;
    std::vector<PyCodeObject *> todo{reinterpret_cast<PyCodeObject *>(code.ptr())};
    while (!todo.empty()) {
        PyCodeObject *at = todo.back();
        todo.pop_back();
        register_guard(at);
        PyObject *consts = at->co_consts;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i)
            if (PyCode_Check(PyTuple_GET_ITEM(consts, i)))
                todo.push_back(reinterpret_cast<PyCodeObject *>(PyTuple_GET_ITEM(consts, i)));
    }
}

std::optional<GuardBody> function_guard_body(PyObject *code) {
    if (!PyCode_Check(code)) return std::nullopt;
    auto found = registry().find(reinterpret_cast<PyCodeObject *>(code));
    if (found == registry().end()) return std::nullopt;
    return found->second.places;
}

void hold_off_guard(PyObject *code) {
    auto found = registry().find(reinterpret_cast<PyCodeObject *>(code));
    if (found != registry().end()) disarm(found->first, found->second);
}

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
    if (on != mementos_on) set_all_armed(!on);
    mementos_on = on;
    publish();
}

void define_guard_switch(py::module_ &m) {
    publish();
    def_function(m, "refresh_guard_switch", &refresh_guard_switch, py::arg("plugins"),
                 "Sets the guards' switch from the active plugins: on while one of them can give mementos.");
    def_function(m, "restart_taken", [] { restarts_pending(-1); },
                 "A frame that jump_to_handler sent back has reached its handler (the handlers call it).");
}

}  // namespace trellic::frames

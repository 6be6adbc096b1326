// Code-object helpers: rebuilding a code object with some fields replaced, the
// code objects nested in a code object's constants, a tree of them with dotted
// full names, and exec/compile for the tool's own runs of changed source.
//
// `CodeTree` is a plain dataclass so that the frame stamper can derive from it.
// Its equality is identity: nodes link to their parent and root, so a generated
// field-by-field equality would never end. It hashes by its code object.
#include "trellic/utils/code.h"

#include <Python.h>
#include <opcode.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "trellic/interop/interop.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/tool_scope.h"
#include "trellic/utils/trace.h"
#include "trellic/utils/utils.h"

// The collector's lists (for `take_young`): the interpreter's own definitions.
#define Py_BUILD_CORE 1
#include <internal/pycore_gc.h>
#undef Py_BUILD_CORE

namespace trellic::utils {

namespace {

// The code type's fields, in the order of its constructor.
const char *const kCodeFields[] = {"co_argcount",   "co_posonlyargcount", "co_kwonlyargcount", "co_nlocals",
                                   "co_stacksize",  "co_flags",           "co_code",           "co_consts",
                                   "co_names",      "co_varnames",        "co_filename",       "co_name",
                                   "co_qualname",   "co_firstlineno",     "co_linetable",      "co_exceptiontable",
                                   "co_freevars",   "co_cellvars"};
const char *const kLineTableField = "co_linetable";

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

bool is_code(py::handle obj) { return PyCode_Check(obj.ptr()); }

// `pairs`: (s[0], s[1]), (s[2], s[3]), ...; an odd tail raises IndexError.
struct PairIterator {
    py::object sequence;
    Py_ssize_t index = 0;

    py::tuple next() {
        if (index >= static_cast<Py_ssize_t>(py::len(sequence))) throw py::stop_iteration();
        Py_ssize_t i = index;
        index += 2;
        py::object first = sequence[py::int_(i)];
        py::object second = sequence[py::int_(i + 1)];
        return py::make_tuple(first, second);
    }
};

// `iter_nested_code`: depth first, every code object after the ones it holds.
struct NestedCodeIterator {
    std::vector<std::pair<py::object, Py_ssize_t>> stack;

    py::object next() {
        while (!stack.empty()) {
            py::tuple consts = stack.back().first.attr("co_consts");
            Py_ssize_t &i = stack.back().second;
            if (i < static_cast<Py_ssize_t>(consts.size())) {
                py::object constant = consts[static_cast<size_t>(i++)];
                if (is_code(constant)) stack.emplace_back(constant, 0);
                continue;
            }
            py::object done = stack.back().first;
            stack.pop_back();
            return done;
        }
        throw py::stop_iteration();
    }
};

// --- CodeTree ---------------------------------------------------------------------

void tree_post_init(py::object self) {
    if (self.attr("root").is_none()) self.attr("root") = self;
    self.attr("process")();
    self.attr("all_symbols") = self.attr("collect_descendants")();
    self.attr("first_line") = CodeTreeView(self).code().attr("co_firstlineno");
}

void tree_process(py::object self) {
    CodeTreeView tree(self);
    py::object children = tree.children();
    for (auto constant : tree.code().attr("co_consts")) {
        if (!is_code(constant)) continue;
        children[constant] = self.attr("from_code")(constant, py::arg("parent") = self, py::arg("root") = self.attr("root"));
    }
}

py::dict tree_collect_descendants(py::object self) {
    py::dict merged;
    py::dict children = CodeTreeView(self).children();
    for (auto item : children) {
        py::object child = py::reinterpret_borrow<py::object>(item.second);
        merged.attr("update")(child.attr("collect_descendants")());
        merged[item.first] = child;
    }
    std::vector<std::pair<long, std::pair<py::object, py::object>>> entries;
    for (auto item : merged)
        entries.push_back({py::int_(item.first.attr("co_firstlineno")).cast<long>(),
                           {py::reinterpret_borrow<py::object>(item.first), py::reinterpret_borrow<py::object>(item.second)}});
    std::stable_sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    py::dict sorted;
    for (auto &entry : entries) sorted[entry.second.first] = entry.second.second;
    return sorted;
}

py::str tree_fullname(py::object self) {
    py::object parent = self.attr("parent");
    if (parent.is_none()) return py::str("");
    py::str outer = CodeTreeView(parent).fullname();
    py::str name = CodeTreeView(self).name();
    if (py::len(outer) == 0) return name;
    return py::str(std::string(outer) + "." + std::string(name));
}

void build_code_tree(py::module_ &m) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::object field = dataclasses.attr("field");
    py::object dict_type = builtin("dict");
    py::object int_type = builtin("int");
    py::object node_type = py::str("typing.Optional[CodeTree]");
    PyClass(m, "CodeTree")
        .doc("A code object and the code objects nested in its constants, with dotted full names.")
        .field("py_obj", py::module_::import("types").attr("CodeType"))
        .field("root", node_type, py::none())
        .field("parent", node_type, py::none())
        .field("children", py::str("dict"), field(py::arg("default_factory") = dict_type, py::arg("init") = false))
        .field("all_symbols", py::str("dict"), field(py::arg("default_factory") = dict_type, py::arg("init") = false))
        .field("first_line", int_type, field(py::arg("default") = 0, py::arg("init") = false))
        .field("offset", int_type, field(py::arg("default") = 0, py::arg("init") = false))
        .def("__post_init__", &tree_post_init)
        .def_classmethod("from_code", [](py::object cls, py::object code, py::args args, py::kwargs kwargs) {
            return cls(code, *args, **kwargs);
        })
        .def_property_readonly("name", [](py::object self) -> py::object { return CodeTreeView(self).code().attr("co_name"); })
        .def_property_readonly("lineno", [](py::object self) -> py::object { return CodeTreeView(self).code().attr("co_firstlineno"); })
        .def_property_readonly("fullname", &tree_fullname)
        .def("line_table", [](py::object self) -> py::object { return CodeTreeView(self).code().attr(kLineTableField); })
        .def("process", &tree_process)
        .def("collect_descendants", &tree_collect_descendants)
        .def("__repr__", [](py::object self) -> py::object { return CodeTreeView(self).fullname(); })
        .def("__hash__", [](py::object self) { return py::hash(CodeTreeView(self).code()); })
        .dataclass(py::dict(py::arg("eq") = false, py::arg("repr") = false));
}

}  // namespace

long first_body_line(py::handle code) {
    long first = py::int_(code.attr("co_firstlineno")).cast<long>();
    py::bytes raw = code.attr("co_code");
    std::string ops = raw;
    constexpr unsigned char resume = RESUME;  // the interpreter's own number (`opcode.opmap`)
    // The start is a few instructions long; caches and arguments of later
    // instructions are never looked at.
    size_t body = 0;
    for (size_t at = 0; at + 1 < ops.size(); at += 2) {
        if (static_cast<unsigned char>(ops[at]) == resume) {
            body = at + 2;
            break;
        }
    }
    for (auto entry : code.attr("co_lines")()) {
        py::tuple span = py::reinterpret_borrow<py::tuple>(entry);
        if (span[2].is_none() || py::int_(span[1]).cast<size_t>() <= body) continue;
        return py::int_(span[2]).cast<long>();
    }
    return first;
}

py::object replace_code_fields(py::handle code, py::handle fields) {
    py::dict kwargs;
    for (auto key : py::reinterpret_borrow<py::object>(fields)) {
        bool known = false;
        if (PyUnicode_Check(key.ptr())) {
            std::string name = py::str(key);
            for (const char *field : kCodeFields) known = known || name == field;
        }
        if (!known) throw py::value_error(std::string(py::repr(key)) + " is not in list");
        kwargs[key] = fields[key];
    }
    return code.attr("replace")(**kwargs);
}

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "set_code_and_closure knows the function objects of CPython 3.11"
#endif

void set_code_and_closure(py::handle func, py::handle code, py::handle closure) {
    if (!PyFunction_Check(func.ptr()) || !PyCode_Check(code.ptr())) throw py::type_error("a function and a code object");
    if (!closure.is_none() && !PyTuple_Check(closure.ptr())) throw py::type_error("the closure must be a tuple or None");
    Py_ssize_t cells = closure.is_none() ? 0 : PyTuple_GET_SIZE(closure.ptr());
    if (cells != PyCode_GetNumFree(reinterpret_cast<PyCodeObject *>(code.ptr())))
        raise_error(PyExc_ValueError, "the closure must hold one cell for each free variable of the code");
    // What `__code__ = code` reports to the audit hooks, before anything changes.
    if (PySys_Audit("object.__setattr__", "OsO", func.ptr(), "__code__", code.ptr()) < 0) throw py::error_already_set();
    auto *function = reinterpret_cast<PyFunctionObject *>(func.ptr());
    // The old values go only after both are in place: freeing them may run code.
    py::object old_code = py::reinterpret_borrow<py::object>(function->func_code);
    py::object old_closure = py::reinterpret_borrow<py::object>(function->func_closure ? function->func_closure : Py_None);
    if (PyFunction_SetClosure(func.ptr(), closure.ptr()) < 0) throw py::error_already_set();
    Py_INCREF(code.ptr());
    function->func_code = code.ptr();
    function->func_version = 0;  // what the interpreter's call caches knew of the function is stale
    Py_DECREF(old_code.ptr());   // the reference the function held
}

void exec_untraced(py::handle source, py::handle globals, py::handle locals) {
    ToolScope tool;
    StderrProxyScope proxy;
    NoTraceScope untraced;
    builtin("exec")(source, globals, locals);
    untraced.restore();
}

py::object compile_untraced(py::handle source, py::handle filename, py::handle mode, int flags) {
    ToolScope tool;
    StderrProxyScope proxy;
    // No compiler flags are taken over from whichever Python frame is running
    // below the tool: only the given ones (a module's future imports) apply.
    return builtin("compile")(source, filename, mode, flags, py::arg("dont_inherit") = true);
}

bool is_atomic(PyObject *value) {
    return value == Py_None || value == Py_Ellipsis || PyUnicode_CheckExact(value) || PyLong_CheckExact(value) ||
           PyBool_Check(value) || PyFloat_CheckExact(value) || PyComplex_CheckExact(value) ||
           PyBytes_CheckExact(value);
}

namespace {

bool is_container(PyObject *value) {
    return PyList_CheckExact(value) || PyTuple_CheckExact(value) || PyDict_CheckExact(value) ||
           PyAnySet_CheckExact(value);
}

// Adds the containers of `value` (itself first) to `out`; false when it holds
// anything but atomic values and containers. No Python code runs meanwhile.
bool plain_containers(PyObject *value, std::vector<PyObject *> &out) {
    if (is_atomic(value)) return true;
    if (!is_container(value)) return false;
    RecursionGuard recursion(" while looking into a table");
    out.push_back(value);
    if (PyDict_CheckExact(value)) {
        Py_ssize_t at = 0;
        PyObject *key = nullptr, *item = nullptr;
        while (PyDict_Next(value, &at, &key, &item))
            if (!plain_containers(key, out) || !plain_containers(item, out)) return false;
    } else if (PyAnySet_CheckExact(value)) {
        Py_ssize_t at = 0;
        PyObject *item = nullptr;
        Py_hash_t hash = 0;
        while (_PySet_NextEntry(value, &at, &item, &hash))
            if (!plain_containers(item, out)) return false;
    } else {
        PyObject **items = PySequence_Fast_ITEMS(value);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(value); ++i)
            if (!plain_containers(items[i], out)) return false;
    }
    return true;
}

}  // namespace

bool untrack_plain(py::handle container) {
    std::vector<PyObject *> found;
    if (!is_container(container.ptr()) || !plain_containers(container.ptr(), found)) return false;
    for (PyObject *c : found)
        if (PyObject_GC_IsTracked(c)) PyObject_GC_UnTrack(c);
    return true;
}

bool untrack_sealed(py::handle container) {
    PyObject *c = container.ptr();
    auto tracked = [](PyObject *value) { return PyObject_IS_GC(value) && PyObject_GC_IsTracked(value); };
    Py_ssize_t at = 0;
    if (PyList_CheckExact(c)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(c); ++i)
            if (tracked(PyList_GET_ITEM(c, i))) return false;
    } else if (PyDict_CheckExact(c)) {
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(c, &at, &key, &value))
            if (tracked(key) || tracked(value)) return false;
    } else if (PyAnySet_CheckExact(c)) {
        PyObject *item = nullptr;
        Py_hash_t hash = 0;
        while (_PySet_NextEntry(c, &at, &item, &hash))
            if (tracked(item)) return false;
    } else {
        return false;
    }
    if (PyObject_GC_IsTracked(c)) PyObject_GC_UnTrack(c);
    return true;
}

thread_local int NoThreadTurns::depth_ = 0;

namespace {

constexpr unsigned long kInOneGoInterval = 100UL * 1000;  // microseconds
int in_one_go_depth = 0;             // under the interpreter lock
unsigned long interval_before = 0;  // the interval the outermost one found
bool lengthened = false;             // the outermost one set the long interval, still in force
std::chrono::steady_clock::time_point in_one_go_began;

// The program's usual interval again, unless the program set one of its own meanwhile.
void shorten() {
    if (!lengthened) return;
    lengthened = false;
    if (_PyEval_GetSwitchInterval() == kInOneGoInterval) _PyEval_SetSwitchInterval(interval_before);
}

}  // namespace

InOneGo::InOneGo() {
    if (in_one_go_depth++ > 0) return;
    interval_before = _PyEval_GetSwitchInterval();
    if (interval_before >= kInOneGoInterval) return;
    _PyEval_SetSwitchInterval(kInOneGoInterval);
    lengthened = true;
    in_one_go_began = std::chrono::steady_clock::now();
    // A thread that waits for the interpreter already has its interval running:
    // a release wakes one of them, and whether it takes its turn now (before
    // the changes) or finds the interpreter taken again, its next wait is the
    // long one. One release for each other thread of the interpreter.
    int others = 0;
    PyThreadState *self = PyThreadState_Get();
    for (PyThreadState *t = PyInterpreterState_ThreadHead(self->interp); t; t = PyThreadState_Next(t))
        others += t != self;
    for (int i = 0; i < others; ++i) {
        py::gil_scoped_release wake;
    }
}

InOneGo::~InOneGo() {
    if (--in_one_go_depth > 0) return;
    shorten();
}

void InOneGo::keep_bound() {
    if (lengthened && std::chrono::steady_clock::now() - in_one_go_began >= std::chrono::microseconds(kInOneGoInterval))
        shorten();
}

void let_other_threads_run(bool now) {
    if (NoThreadTurns::active()) return;
    using Clock = std::chrono::steady_clock;
    static thread_local Clock::time_point last = Clock::now();
    Clock::time_point at = Clock::now();
    // A thread that waits for the interpreter asks for it when it has waited a
    // switch interval, and a release then waits until it took over. A release
    // before that only wakes it to find the interpreter taken again, and its
    // wait starts anew: released as often as the interval or more, the
    // interpreter never passes to it (a program's thread stalled for a whole
    // reload). So the turns are twice the interval apart.
    auto spacing = std::chrono::microseconds(2 * _PyEval_GetSwitchInterval());
    if (!now && at - last < spacing) return;
    {
        py::gil_scoped_release released;
    }
    last = Clock::now();
}

namespace {

std::vector<std::shared_ptr<void>> &deferred_pieces() {
    static auto &pieces = immortal<std::vector<std::shared_ptr<void>>>();  // freed only here, never at exit
    return pieces;
}

}  // namespace

void free_later(std::shared_ptr<void> piece) {
    if (piece) deferred_pieces().push_back(std::move(piece));
}

void release_in_pieces(py::object value) {
    constexpr Py_ssize_t kPiece = 256;
    PyObject *container = value.ptr();
    bool tuple = PyTuple_CheckExact(container), list = PyList_CheckExact(container);
    if (!(tuple || list) || Py_REFCNT(container) != 1 || Py_SIZE(container) <= kPiece) return;
    // Held only here, and out of the collector's lists: no other thread comes by
    // it, nor by the empty places, while the items go.
    if (PyObject_GC_IsTracked(container)) PyObject_GC_UnTrack(container);
    for (Py_ssize_t end = Py_SIZE(container); end > 0; end -= kPiece) {
        Py_ssize_t start = std::max<Py_ssize_t>(0, end - kPiece);
        if (list) {
            if (PyList_SetSlice(container, start, end, nullptr) < 0) throw py::error_already_set();
        } else {
            for (Py_ssize_t i = start; i < end; ++i) {
                PyObject *item = PyTuple_GET_ITEM(container, i);
                PyTuple_SET_ITEM(container, i, nullptr);
                Py_XDECREF(item);
            }
        }
        let_other_threads_run();
    }
}

void free_deferred() {
    auto &pieces = deferred_pieces();
    while (!pieces.empty()) {
        std::shared_ptr<void> piece = std::move(pieces.back());
        pieces.pop_back();
        piece.reset();  // may hand over more pieces
        let_other_threads_run();
    }
}

// Before a step that keeps the interpreter for long (a release alone hands it
// over only to a thread that has already asked for it, see
// `let_other_threads_run`). The collections come after the reload's new code is
// in place: nobody waits for them.
void wait_for_other_threads() {
    if (NoThreadTurns::active()) return;
    py::gil_scoped_release released;
    std::this_thread::sleep_for(std::chrono::microseconds(_PyEval_GetSwitchInterval()));
}

// A young generation larger than this is collected in parts of this size
// (each part's collection a step of its own).
constexpr size_t kYoungPart = 10000;

namespace {

// The list the collector saves garbage to, as the tool found it at its start:
// a program may bind `gc.garbage` to a list of its own, which the collector
// never fills (what it saved would be left in the first list for good).
py::object &interpreter_garbage() {
    static auto &garbage = immortal<py::object>();
    return garbage;
}

// Whether each object of `objects` is referred to only by the others and by
// `objects` itself (once per place it has there). Counted in pieces, with the
// program's threads' turns between them: the objects leave the collector's
// lists meanwhile, so no thread comes by them (nothing else refers to them,
// else the count says so), and are tracked again before it returns.
bool only_each_other(const std::vector<py::object> &objects) {
    PointerIndex place;  // an object's place in `distinct`
    place.reserve(objects.size());
    std::vector<PyObject *> distinct;
    std::vector<Py_ssize_t> inside;  // the references the set holds to each
    for (const py::object &o : objects) {
        auto [at, added] = place.emplace(o.ptr(), distinct.size());
        if (added) {
            distinct.push_back(o.ptr());
            inside.push_back(0);
        }
        ++inside[*at];
    }
    std::vector<PyObject *> untracked;
    untracked.reserve(distinct.size());
    for (PyObject *object : distinct)
        if (PyObject_IS_GC(object) && PyObject_GC_IsTracked(object)) {
            PyObject_GC_UnTrack(object);
            untracked.push_back(object);
        }
    ScopeExit track_again([&] {
        for (PyObject *object : untracked)
            if (!PyObject_GC_IsTracked(object)) PyObject_GC_Track(object);
    });
    struct Counts {
        PointerIndex &place;
        std::vector<Py_ssize_t> &inside;
    } counts{place, inside};
    auto count = [](PyObject *referent, void *arg) -> int {
        auto &in = *static_cast<Counts *>(arg);
        if (size_t *at = in.place.find(referent)) ++in.inside[*at];
        return 0;
    };
    for (size_t i = 0; i < distinct.size(); ++i) {
        if (traverseproc traverse = Py_TYPE(distinct[i])->tp_traverse) traverse(distinct[i], count, &counts);
        if (i % 2048 == 2047) let_other_threads_run();
    }
    for (size_t i = 0; i < distinct.size(); ++i)
        if (Py_REFCNT(distinct[i]) != inside[i]) return false;
    return true;
}

// Collects `generation` and frees what it found after it, a piece at a time:
// a collection finds the garbage and then frees all of it in the same go (a
// large file's replaced version, tens of thousands of functions, classes and
// their code, takes longer to free than to find). Asked to save what it finds
// (`gc.DEBUG_SAVEALL`), the collector finalizes it, clears its weak
// references and appends it to `gc.garbage` instead of clearing it; it is taken
// back out of that list in the same hold, and cleared (`tp_clear`, as the
// collector would) with the program's threads' turns between the pieces.
// Nothing refers to it from outside, so no thread comes by it meanwhile except
// through the collector's lists of all objects, as during any collection whose
// clearing runs a finalizer. What the collector leaves in `gc.garbage` itself
// (objects with old-style finalizers) stays there; a program that asked to
// save all garbage keeps it. Returns how many objects were collected.
long collect(py::module_ &gc, int generation) {
    long saving_all = gc.attr("DEBUG_SAVEALL").cast<long>();
    long debug = gc.attr("get_debug")().cast<long>();
    if (debug & saving_all) return gc.attr("collect")(generation).cast<long>();
    PyObject *garbage = interpreter_garbage().ptr();
    if (!garbage || !PyList_Check(garbage)) return gc.attr("collect")(generation).cast<long>();
    auto uncollectable = [&] {
        return py::dict(py::list(gc.attr("get_stats")())[generation])["uncollectable"].cast<long>();
    };
    Py_ssize_t before = PyList_GET_SIZE(garbage);
    long kept_before = uncollectable();
    long collected = 0;
    gc.attr("set_debug")(debug | saving_all);
    {
        ScopeExit restore([&] { gc.attr("set_debug")(debug); });
        collected = gc.attr("collect")(generation).cast<long>();
    }
    // The collector appended what it would have cleared, then what only objects
    // with old-style finalizers refer to (of which it keeps only those).
    Py_ssize_t after = PyList_GET_SIZE(garbage);
    Py_ssize_t cleared_end = std::max(before, after - static_cast<Py_ssize_t>(uncollectable() - kept_before));
    std::vector<py::object> found;
    found.reserve(static_cast<size_t>(std::max<Py_ssize_t>(0, cleared_end - before)));
    py::list stays;
    for (Py_ssize_t i = before; i < after; ++i) {
        PyObject *object = PyList_GET_ITEM(garbage, i);
        if (i < cleared_end) found.push_back(py::reinterpret_borrow<py::object>(object));
        else if (Py_TYPE(object)->tp_del) stays.append(object);
    }
    if (PyList_SetSlice(garbage, before, after, stays.ptr()) < 0) throw py::error_already_set();
    // What was appended is judged by its place in the list; a finalizer or a
    // weak reference's callback run by the collection, or a collector callback,
    // may have put something of the program's there too. Cleared is only a set
    // that nothing outside it refers to (counted as the collector counts); else
    // nothing is: let go of, the garbage in it is found again by a collection.
    if (!only_each_other(found)) return collected;
    for (size_t i = 0; i < found.size(); ++i) {
        PyObject *object = found[i].ptr();
        if (inquiry clear = Py_TYPE(object)->tp_clear) {
            clear(object);
            if (PyErr_Occurred()) PyErr_WriteUnraisable(object);
        }
        if (i % 256 == 255) let_other_threads_run();
    }
    while (!found.empty()) {
        found.pop_back();
        if (found.size() % 256 == 0) let_other_threads_run();
    }
    return collected;
}

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "take_young knows the collector's lists of CPython 3.11"
#endif

// The collector's state, found from its young generation's list head: a
// container made now is tracked at the end of that list, which is a ring, so
// the one after it is the head; the state's pointer to that head confirms it.
// Null if it does not.
_gc_runtime_state *collector_state() {
    py::list fresh;
    PyGC_Head *head = _PyGCHead_NEXT(_Py_AS_GC(fresh.ptr()));
    auto *state = reinterpret_cast<_gc_runtime_state *>(reinterpret_cast<char *>(head) -
                                                        offsetof(_gc_runtime_state, generations));
    return _PyGCHead_PREV(head) == _Py_AS_GC(fresh.ptr()) && state->generation0 == head ? state : nullptr;
}

// A tuple or frozenset may be one that its maker is still filling
// (`tuple(iterable)` grows its tuple in place as the iterator's code runs, a
// finished tuple looks the same), which the interpreter allows only while
// nothing else holds it: the taking never holds one. One that holds nothing the
// collector tracks leaves its lists by the collector's own rule; another goes to
// the end of the young list, after the mark, and stays with what the program
// makes. Returns whether the object was one.
bool leave_to_maker(PyObject *object) {
    if (!PyTuple_Check(object) && !PyFrozenSet_Check(object)) return false;
    if (PyTuple_CheckExact(object)) _PyTuple_MaybeUntrack(object);
    if (PyObject_GC_IsTracked(object)) {
        PyObject_GC_UnTrack(object);
        PyObject_GC_Track(object);
    }
    return true;
}

// The first object of the young list that the taking may hold (the mark, at
// the latest), or the list's head.
PyGC_Head *first_to_hold(PyGC_Head *head) {
    for (;;) {
        PyGC_Head *first = _PyGCHead_NEXT(head);
        if (first == head || !leave_to_maker(reinterpret_cast<PyObject *>(first + 1))) return first;
    }
}

// Takes the young generation out of the collector's lists, oldest first, into
// `held` (untracked, held), a piece at a time with the program's threads'
// turns between the pieces: listing it (`gc.get_objects`) and untracking
// what it lists are passes over tens of thousands of objects spread over the
// memory, each a long step of its own. The tuples and dictionaries that hold
// nothing the collector tracks (a new version's code constants and names,
// most of them) are untracked by the collector's own rules instead, as each
// collection does to those it walks, but in one go. What the program makes in
// its turns comes after a mark made first, and stays; so does everything when
// the program collects (any generation) or freezes in its turn, and the
// tuples (see `leave_to_maker`). Returns how many objects were taken or
// untracked.
long take_young(std::vector<py::object> &held) {
    _gc_runtime_state *state = collector_state();
    if (!state) return 0;  // left to the collection as it is
    PyGC_Head *head = state->generation0;
    py::list mark;  // tracked last
    long taken = 0;
    for (;;) {
        PyGC_Head *first = _PyGCHead_NEXT(head);
        if (first == head) break;
        PyObject *object = reinterpret_cast<PyObject *>(first + 1);
        if (object == mark.ptr()) break;
        if (PyDict_CheckExact(object)) _PyDict_MaybeUntrack(object);
        if (!leave_to_maker(object) && PyObject_GC_IsTracked(object)) {
            held.push_back(py::reinterpret_borrow<py::object>(object));
            PyObject_GC_UnTrack(object);
        }
        if (++taken % 2048 == 0) {
            // A collection of any generation or a freeze in the program's turn
            // moves the whole list elsewhere, the mark with it: what the list
            // holds afterwards the program made after the mark. So the next
            // object to take is held over the turn, and the taking ends unless
            // it still comes first.
            PyGC_Head *next = first_to_hold(head);
            if (next == head) break;
            py::object kept = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(next + 1));
            let_other_threads_run();
            if (_PyGCHead_NEXT(head) != next) break;
        }
    }
    return taken;
}

// Sets the objects of the young list aside, in a ring of their own, for the
// scope: a collection of an older generation, which takes the young list in,
// leaves them young (as it leaves those the taking holds, untracked), without
// their being held or untracked. The collector sees them as it sees the objects
// of a generation it does not collect; one freed meanwhile leaves the ring as it
// leaves any list, and what the program makes meanwhile goes to the young list.
// The ring goes back to the young list's front at the end.
class YoungSetAside {
public:
    explicit YoungSetAside(PyGC_Head *young) : young_(young) {
        _PyGCHead_SET_NEXT(&ring_, &ring_);
        _PyGCHead_SET_PREV(&ring_, &ring_);
        if (young_) move_to_front(young_, &ring_);
    }
    ~YoungSetAside() {
        if (young_) move_to_front(&ring_, young_);
    }
    YoungSetAside(const YoungSetAside &) = delete;
    YoungSetAside &operator=(const YoungSetAside &) = delete;

private:
    // Moves the objects of the list `from` to the front of the list `to`.
    static void move_to_front(PyGC_Head *from, PyGC_Head *to) {
        PyGC_Head *first = _PyGCHead_NEXT(from);
        if (first == from) return;
        PyGC_Head *last = _PyGCHead_PREV(from), *before = _PyGCHead_NEXT(to);
        _PyGCHead_SET_NEXT(to, first);
        _PyGCHead_SET_PREV(first, to);
        _PyGCHead_SET_NEXT(last, before);
        _PyGCHead_SET_PREV(before, last);
        _PyGCHead_SET_NEXT(from, from);
        _PyGCHead_SET_PREV(from, from);
    }

    PyGC_Head *young_;
    PyGC_Head ring_{};
};

}  // namespace

void collect_young() {
    // The collector stays paused throughout, its turns included: the reload's
    // allocations are still counted, and a program's thread that allocates in
    // its turn would otherwise run a collection of everything the reload made,
    // in one go, on its own time. (The collections below run all the same.)
    bool enabled = PyGC_IsEnabled();
    GcPause paused;
    // What the reload let go of and left to `free_later` goes first: whatever
    // of it frees by reference counts is not walked by the collections. The
    // trees of nodes leave the collector's generations here too (see
    // `objects::free_tree_later`).
    free_deferred();
    // (Not when the program turned collections off: so be it.)
    if (enabled) {
        wait_for_other_threads();
        py::module_ gc = py::module_::import("gc");
        // The new version's own functions and classes that did not go to the
        // program are cycles through their module's namespace: made by the
        // reload before, they have moved on to the middle generation, where
        // they wait for that generation's collection; a program in a steady
        // loop may never start one. So the middle generation is collected here
        // too once the young collections here have moved on to it at least half
        // as much as this reload made (about every save of a file), or as the
        // collector's own thresholds allow: each walks about one reload's worth.
        // (What the program's own collections moved on is not counted: listing
        // the middle generation to measure it takes about as long as collecting
        // it; the young generation, what this reload made, is taken out anyway.)
        // The oldest generation is left to the collector's own rule: what a
        // reload lets go of reaches it only when something held it for longer
        // (its trees free by reference counts, the new version's objects die in
        // the middle generation).
        static long moved_on = 0;
        std::vector<py::object> held;
        long made = take_young(held);
        py::tuple counts = gc.attr("get_count")();
        py::tuple thresholds = gc.attr("get_threshold")();
        long limit = thresholds[1].cast<long>();
        int generation = (limit > 0 && counts[1].cast<long>() > limit) || (moved_on > 0 && 2 * moved_on >= made) ? 1 : 0;
        if (generation > 0) {
            // What this reload made (alive: the new version's objects) is left
            // out of the older collection: it would walk them once more and move
            // them on to the oldest generation, where they would wait for a full
            // collection once the next reload lets go of them. Left out (held
            // and untracked: the collector takes what they refer to as held from
            // outside, which it is), they stay young; so do the tuples the
            // taking leaves young and what the program made meanwhile, set aside.
            wait_for_other_threads();  // the collection is a step of its own
            {
                _gc_runtime_state *state = collector_state();
                YoungSetAside aside(state ? state->generation0 : nullptr);
                collect(gc, generation);
            }
            moved_on = 0;
            wait_for_other_threads();
        }
        // The young generation goes back to the collector and is collected in
        // parts, each a step of its own; the rest waits untracked and held, so
        // that none of it goes while the collector does not know it. A cycle
        // across two parts is found by the next middle collection instead. The
        // last part is collected with what the program made in the turns.
        long collected = 0;
        for (size_t part = 0; part < held.size(); part += kYoungPart) {
            size_t end = std::min(held.size(), part + kYoungPart);
            for (size_t i = part; i < end; ++i) {
                if (!PyObject_GC_IsTracked(held[i].ptr())) PyObject_GC_Track(held[i].ptr());
                held[i] = py::object();
            }
            if (end == held.size()) break;
            collected += collect(gc, 0);
            wait_for_other_threads();
        }
        held.clear();
        collected += collect(gc, 0);
        moved_on += std::max(0L, made - collected);
    }
    free_deferred();
}

TRELLIC_SUBMODULE("utils.code", m) {
    if (!interpreter_garbage()) interpreter_garbage() = py::module_::import("gc").attr("garbage");
    py::list fields;
    py::dict declared;
    py::object any = py::module_::import("typing").attr("Any");
    for (const char *name : kCodeFields) {
        fields.append(name);
        declared[name] = any;
    }
    m.attr("CODE_FIELDS") = fields;
    m.attr("CodeFields") = py::module_::import("typing").attr("TypedDict")("CodeFields", declared, py::arg("total") = false);
    m.attr("CodeFields").attr("__module__") = m.attr("__name__");
    m.attr("LINE_TABLE_FIELD") = kLineTableField;

    def_function(
        m, "replace_code_fields", [](py::object code, py::object fields) { return replace_code_fields(code, fields); },
        py::arg("code"), py::arg("fields"));
    bind_class<PairIterator>(m, "_PairIterator", [](auto &cls) {
        cls.def("__iter__", [](py::object self) { return self; }).def("__next__", &PairIterator::next);
    });
    def_function(m, "pairs", [](py::object sequence) { return PairIterator{sequence}; }, py::arg("sequence"));
    bind_class<NestedCodeIterator>(m, "_NestedCodeIterator", [](auto &cls) {
        cls.def("__iter__", [](py::object self) { return self; }).def("__next__", &NestedCodeIterator::next);
    });
    def_function(m, "iter_nested_code", [](py::object code) {
        NestedCodeIterator it;
        it.stack.emplace_back(code, 0);
        return it;
    }, py::arg("code"));
    def_function(
        m, "first_body_line", [](py::object code) { return first_body_line(code); }, py::arg("code"));
    def_function(
        m, "line_table", [](py::object code) -> py::object { return code.attr(kLineTableField); }, py::arg("code"));
    def_function(
        m, "line_table_fields",
        [](py::object table) {
            py::dict fields;
            fields[kLineTableField] = table;
            return fields;
        },
        py::arg("table"));
    def_function(m, "exec_untraced", [](py::object source, py::object globals, py::object locals) {
        exec_untraced(source, globals, locals);
    }, py::arg("source"), py::arg("globals") = py::none(), py::arg("locals") = py::none());
    def_function(m, "compile_untraced", [](py::object source, py::object filename, py::object mode) {
        return compile_untraced(source, filename, mode);
    }, py::arg("source"), py::arg("filename"), py::arg("mode"));

    build_code_tree(m);
    py::list all;
    all.append("CodeTree");
    m.attr("__all__") = all;
}

}  // namespace trellic::utils

// C++ interface of `utils.code`: running and compiling changed source for the tool.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "trellic/interop/field.h"

namespace trellic::utils {

namespace py = pybind11;

// The fields of a `CodeTree` (and of the frame stamper derived from it), each
// named once; `tests/cpp/test_views.cpp` checks them against the class.
namespace code_tree_fields {
inline Field code{"py_obj", "utils.code", "CodeTree"};            // the code object
inline Field children{"children", "utils.code", "CodeTree"};      // dict: nested code object -> its tree
inline Field name{"name", "utils.code", "CodeTree"};              // the code's name
inline Field lineno{"lineno", "utils.code", "CodeTree"};          // the code's first line
inline Field fullname{"fullname", "utils.code", "CodeTree"};      // dotted, from the module's code down
}  // namespace code_tree_fields

// A typed view of a code tree.
class CodeTreeView : public RecordView {
public:
    using RecordView::RecordView;

    py::object code() const { return code_tree_fields::code.get(*this); }
    void set_code(py::handle value) const { code_tree_fields::code.set(*this, value); }
    py::object children() const { return code_tree_fields::children.get(*this); }
    py::object name() const { return code_tree_fields::name.get(*this); }
    py::object lineno() const { return code_tree_fields::lineno.get(*this); }
    py::object fullname() const { return code_tree_fields::fullname.get(*this); }

    static const FieldList &fields() {
        static const FieldList all{&code_tree_fields::code, &code_tree_fields::children,
                                                    &code_tree_fields::name, &code_tree_fields::lineno,
                                                    &code_tree_fields::fullname};
        return all;
    }
};

// The builtin `exec` inside the tool, with the stderr proxy installed and tracing
// off on this thread; both come back as they were, also when the code raises.
void exec_untraced(py::handle source, py::handle globals, py::handle locals);

// The builtin `compile` inside the tool, with the stderr proxy installed.
py::object compile_untraced(py::handle source, py::handle filename, py::handle mode, int flags = 0);

// The line of the first instruction of the code's body: past the frame's start
// (cell set-up and RESUME, which stand on the code's first line). A decorated
// function's code starts on its first decorator's line, and its body, with a
// frame guard in front, runs from the `def` line on. The code's first line when
// the body is empty of lines.
long first_body_line(py::handle code);

// `code.replace(**fields)`, refusing a key that is not a code-object field.
py::object replace_code_fields(py::handle code, py::handle fields);

// Gives the function `code` and `closure` (a tuple of cells, one for each free
// variable of `code`, or None when it has none) in one step: assigning
// `__code__` alone refuses code that closes over other variables than the
// function's closure holds cells for, and the function must never run one
// without the other.
void set_code_and_closure(py::handle func, py::handle code, py::handle closure);

// Pauses the automatic collections for the scope (when they were on). The tool's
// heavy steps make many short-lived objects while whole trees are alive: the
// collections they would trigger walk those trees again and again, and a full
// one walks every object of the program.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;

private:
    bool was_enabled_;
};

// Whether the value refers to no other object: text, bytes, a number, None,
// Ellipsis (exact types only).
bool is_atomic(PyObject *value);

// Takes a container that the tool keeps for long (a table of names, a list of
// texts) out of the collector's generations, with the containers in it, when
// all it holds at any depth is text, numbers, None and such containers:
// nothing in it can take part in a cycle or refer to the program's objects, so
// the collections that would walk it again and again lose nothing. A container
// that holds anything else stays as it is; one that later gets a container as a
// new item must be tracked again (the interpreter does so for a dictionary).
// Returns whether it untracked the container.
bool untrack_plain(py::handle container);

// Takes a list, dictionary or set that the tool keeps and never changes again
// out of the collector's generations when nothing in it is tracked by the
// collector (text, numbers, syntax nodes taken out before): it can then be part
// of no cycle the collector could find, as the collector judges a tuple. Returns
// whether it untracked the container.
bool untrack_sealed(py::handle container);

// Lets the program's threads that wait for the interpreter run, when this thread
// has kept it for two switch intervals (`sys.setswitchinterval`) since it last
// did (or always, with `now`). The tool's C++ work on a large file runs for long stretches without
// the interpreter's own switching, which happens only between bytecodes; a
// waiting thread that asked for its turn gets it before this one goes on.
// Call it only where no C++ iteration over Python objects is in progress.
void let_other_threads_run(bool now = false);

// A turn that the program's threads surely get: the interpreter is released
// for a switch interval, so that a thread woken by the release, or one that
// wakes from a short sleep of its own meanwhile, takes it. None while a
// `NoThreadTurns` lives.
void wait_for_other_threads();

// While one lives on this thread, `let_other_threads_run` gives no turn: the
// reload is changing the running program's objects, which the program must
// see either all before or all after the change (a nested update of another
// module, run among the actions, would otherwise let it in half-way).
class NoThreadTurns {
public:
    NoThreadTurns() { ++depth_; }
    ~NoThreadTurns() { --depth_; }
    NoThreadTurns(const NoThreadTurns &) = delete;
    NoThreadTurns &operator=(const NoThreadTurns &) = delete;
    static bool active() { return depth_ > 0; }

private:
    static thread_local int depth_;
};

// While one lives, the program's threads get no turn from the tool
// (`NoThreadTurns`) nor, for up to a tenth of a second, from the interpreter's
// own switching: a thread that wakes meanwhile (from a sleep, a socket) and asks
// for the interpreter waits that long before it asks the reload to give it up,
// instead of the switch interval (5 ms), so it sees the reload's changes all
// before or all after them. Threads that already wait when it begins are woken
// first, so that their next wait is the long one; a blocking call inside a
// change (a program's hook doing I/O) still lets others in, and the bound keeps
// a busy program thread that got in from holding the reload up for longer. One
// count for the whole process (the interval is the interpreter's), changed with
// the interpreter lock held. Changes that run for longer than that bound, or
// that block (each block hands the interpreter to a busy thread for the whole
// long interval), are not kept apart for longer: `keep_bound`, called between
// the changes, gives the program its usual interval back once the bound is
// reached, and the rest of the changes run with it.
class InOneGo {
public:
    InOneGo();
    ~InOneGo();
    static void keep_bound();
    InOneGo(const InOneGo &) = delete;
    InOneGo &operator=(const InOneGo &) = delete;

private:
    NoThreadTurns no_turns_;
};

// Keeps a piece of a large structure that is let go of now (a symbol of a
// file's source model, a statement's syntax tree) and frees it with
// `free_deferred`. The last holder of such a structure often lets go of it
// inside a collection of the collector, which runs in one go: freeing tens of
// thousands of objects there would lengthen it by as much.
void free_later(std::shared_ptr<void> piece);

// Lets go of `value`, which the caller holds. A large tuple or list that nothing
// else holds loses its items a few hundred at a time first, with the program's
// threads' turns between the pieces (a new version's compiled code, thousands of
// code objects, takes milliseconds to free).
void release_in_pieces(py::object value);

// Frees what `free_later` holds, a piece at a time from the last, with the
// program's threads getting their turns between the pieces; a piece whose
// freeing hands over more pieces has them freed too.
void free_deferred();

// A table from objects to numbers (places in a caller's list, counts) in one
// block of memory. The walks over a large file's trees and over found garbage
// take in tens of thousands of objects; a table with a node per entry
// (`std::unordered_map`) makes as many allocations, and freeing them all at
// once is a long step of its own, made longer by the allocator gathering the
// freed chunks at its next large allocation.
class PointerIndex {
public:
    // The number kept for `key`, or null.
    size_t *find(const void *key) {
        if (slots_.empty()) return nullptr;
        for (size_t at = slot_of(key);; at = (at + 1) & mask()) {
            if (slots_[at].first == key) return &slots_[at].second;
            if (!slots_[at].first) return nullptr;
        }
    }
    // Keeps `value` for `key` unless it has one; the number kept and whether it is new.
    std::pair<size_t *, bool> emplace(const void *key, size_t value) {
        if (2 * (used_ + 1) > slots_.size()) grow(used_ + 1);
        size_t at = slot_of(key);
        for (; slots_[at].first; at = (at + 1) & mask())
            if (slots_[at].first == key) return {&slots_[at].second, false};
        slots_[at] = {key, value};
        ++used_;
        return {&slots_[at].second, true};
    }
    size_t size() const { return used_; }
    void reserve(size_t entries) {
        if (2 * entries > slots_.size()) grow(entries);
    }

private:
    size_t mask() const { return slots_.size() - 1; }
    size_t slot_of(const void *key) const {
        // Objects are 16-byte aligned: the low bits tell nothing.
        uint64_t hash = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) >> 4) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(hash ^ (hash >> 32)) & mask();
    }
    void grow(size_t entries) {
        size_t capacity = 16;
        while (capacity < 2 * entries) capacity *= 2;
        std::vector<std::pair<const void *, size_t>> old(capacity, {nullptr, 0});
        old.swap(slots_);
        used_ = 0;
        for (const auto &slot : old)
            if (slot.first) emplace(slot.first, slot.second);
    }

    std::vector<std::pair<const void *, size_t>> slots_;
    size_t used_ = 0;
};

// Collects the youngest generation: after a paused scope it holds everything the
// scope made, so the cycles the scope let go of are freed without a pass over
// the older objects; the middle generation too about once per reload (see the
// definition). What a collection finds is freed after it, in pieces. What
// `free_later` holds is freed before the collections (so that they walk none of
// what frees by reference counts) and after them.
void collect_young();

}  // namespace trellic::utils

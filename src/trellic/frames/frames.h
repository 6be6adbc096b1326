// Internal interface between the files of `frames.frame_reload_manager`: the
// frame records' view, the stamp on guarded code objects, the guard texts and
// their builders, the passes that rewrite a module's syntax tree, and the frame
// jump.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "trellic/interop/field.h"
#include "trellic/objects/node_view.h"
#include "trellic/utils/code.h"

namespace trellic::frames {

namespace py = pybind11;

// The relative name of the frame-reload module.
inline constexpr const char *kReloadModule = "frames.frame_reload_manager";

// The frame-local that holds a guarded frame's mode, the texts of the modes, the
// name the guards bind their memento list to, and the marker of a stamp.
inline constexpr const char *kModeVar = "__dm_mode__";
inline constexpr const char *kModeRestart = "Restart";
inline constexpr const char *kModeDrop = "Drop";
inline constexpr const char *kModeStale = "Stale";
inline constexpr const char *kMementosVar = "__mementos__";
inline constexpr const char *kSysVar = "__dm_sys__";
inline constexpr const char *kIndent = "    ";
inline constexpr const char *kMarker = "__dm_frame_metadata__";

// --- frame records (frame_record.cpp)

using objects::ActionView;
using objects::NodeView;

// The identity stamped on a guarded code object (`FrameMetadata`): the full and
// the relative name of its source block.
namespace stamp_fields {
inline Field fullname{"fullname", kReloadModule, "FrameMetadata"};
inline Field relative_name{"relative_name", kReloadModule, "FrameMetadata"};
}  // namespace stamp_fields

class StampView : public RecordView {
public:
    using RecordView::RecordView;

    py::object fullname() const { return stamp_fields::fullname.get(*this); }
    py::object relative_name() const { return stamp_fields::relative_name.get(*this); }

    static const FieldList &fields() {
        static const FieldList all{&stamp_fields::fullname, &stamp_fields::relative_name};
        return all;
    }
};

// The fields of a `FrameRecord`, each named once (`tests/cpp/test_views.cpp`
// checks them against the class).
namespace record_fields {
inline Field frame{"py_obj", kReloadModule, "FrameRecord"};  // the running frame
inline Field thread_id{"thread_id", kReloadModule, "FrameRecord"};
inline Field last_f_lineno{"last_f_lineno", kReloadModule, "FrameRecord"};  // the line the frame stopped at
inline Field old_source{"old_source", kReloadModule, "FrameRecord"};        // its block in the running text
inline Field new_source{"new_source", kReloadModule, "FrameRecord"};        // ... and in the saved text
inline Field restarted{"restarted", kReloadModule, "FrameRecord"};
inline Field path{"path", kReloadModule, "FrameRecord"};
inline Field func_name{"func_name", kReloadModule, "FrameRecord"};
inline Field module{"module", kReloadModule, "FrameRecord"};  // the module node of its file
inline Field code{"code", kReloadModule, "FrameRecord"};  // a CodeStamper (a code tree) over the frame's code
inline Field metadata{"metadata", kReloadModule, "FrameRecord"};  // the identity stamped on the code
inline Field fullname{"fullname", kReloadModule, "FrameRecord"};
inline Field source_symbol{"source_symbol", kReloadModule, "FrameRecord"};
}  // namespace record_fields

// A typed view of a frame record; `frame()` reads the record's `py_obj`, named for what it
// holds.
class FrameRecordView : public RecordView {
public:
    using RecordView::RecordView;

    py::object frame() const { return record_fields::frame.get(*this); }
    py::object thread_id() const { return record_fields::thread_id.get(*this); }
    py::object last_f_lineno() const { return record_fields::last_f_lineno.get(*this); }
    py::object old_source() const { return record_fields::old_source.get(*this); }
    void set_old_source(py::handle value) const { record_fields::old_source.set(*this, value); }
    py::object new_source() const { return record_fields::new_source.get(*this); }
    void set_new_source(py::handle value) const { record_fields::new_source.set(*this, value); }
    py::object restarted() const { return record_fields::restarted.get(*this); }
    void set_restarted(py::handle value) const { record_fields::restarted.set(*this, value); }
    py::object path() const { return record_fields::path.get(*this); }
    void set_path(py::handle value) const { record_fields::path.set(*this, value); }
    py::object func_name() const { return record_fields::func_name.get(*this); }
    void set_func_name(py::handle value) const { record_fields::func_name.set(*this, value); }
    objects::NodeView module() const { return objects::NodeView(record_fields::module.get(*this)); }
    utils::CodeTreeView code() const { return record_fields::code.get(*this); }
    StampView metadata() const { return record_fields::metadata.get(*this); }
    py::object fullname() const { return record_fields::fullname.get(*this); }
    py::object source_symbol() const { return record_fields::source_symbol.get(*this); }

    static const FieldList &fields() {
        static const FieldList all{
            &record_fields::frame,        &record_fields::thread_id,  &record_fields::last_f_lineno,
            &record_fields::old_source,   &record_fields::new_source, &record_fields::restarted,
            &record_fields::path,         &record_fields::func_name,  &record_fields::module,
            &record_fields::code,         &record_fields::metadata,   &record_fields::fullname,
            &record_fields::source_symbol};
        return all;
    }
};

// --- the guards' switch (guard_switch.cpp)

// Counts frames sent back into their guard and not yet taken over by a handler
// (`change` +1 at the jump, -1 when a handler takes the frame or the jump fails).
void restarts_pending(long change);
// Turns the switch's memento half on when one of `plugins` can give mementos
// (which disarms the armed function guards until it goes off again).
void refresh_guard_switch(py::handle plugins);

// Arms the function guards of a code object and of every code object nested in
// its constants: their test of the switch becomes a jump to the function's body
// while no plugin gives mementos. Run on code that has not run yet, once it is
// final (stamped: the stamper makes new code objects); code whose layout is not
// the expected one is left as compiled.
void arm_function_guards(py::handle code);
// Where a function guard known to the arming begins and where the body of its
// test begins (code units from the code's start).
struct GuardBody {
    int resume;  // the RESUME that a jump to the function's first line lands on
    int body;    // the guard's own first instruction, just past its test of the switch
};
std::optional<GuardBody> function_guard_body(PyObject *code);
// Puts the code's guard back as compiled (a restart that cannot pass its test
// goes through it instead).
void hold_off_guard(PyObject *code);

// The frame-reload module (imported at the point of use).
py::object reload_module();

// A C API function body: the result as a new reference, or NULL with the error set.
template <typename F>
PyObject *c_method(F &&body) {
    try {
        return body().release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// --- stamps (metadata.cpp)

// Whether the code object holds the mode variable's name among its constants.
bool is_guarded_code(py::handle code);
// The FrameMetadata stamped on a code object (the last stamp), or None.
py::object find_metadata(py::handle code);

// --- syntax trees (ast_nodes.cpp)

struct AstTypes {
    PyObject *AST, *Module, *FunctionDef, *AsyncFunctionDef, *ClassDef, *Lambda, *Expr, *Constant, *ImportFrom,
        *Name, *Store, *Del, *arg, *alias, *Import, *Global, *Nonlocal, *ExceptHandler, *MatchAs, *MatchStar,
        *MatchMapping, *Yield, *YieldFrom, *ListComp, *SetComp, *DictComp, *GeneratorExp, *expr_context, *boolop,
        *operator_, *unaryop, *cmpop;
};
// The classes of the interpreter's `ast`, taken when the module is first loaded.
const AstTypes &ast_types();

bool is_type(py::handle node, PyObject *type);  // exact class
// A node's field, borrowed from its dict (nullptr when the node has none).
PyObject *node_field(PyObject *node, PyObject *name);
// A statement made of a string constant alone: the docstring when it comes first.
bool is_docstring(py::handle stmt);
// The number of statements of `body` that must stay in front of inserted code: a
// docstring, and at module level the `from __future__` imports after it.
size_t leading_statements(py::handle body, bool module_level);

// A deep copy of a syntax tree in which every node that has positions sits on
// `line` (start and end), its end column raised to its start column where lower.
// The shared context and operator nodes are not copied.
py::object clone_at_line(py::handle node, long line);
// The same copy with every position kept.
py::object copy_tree(py::handle node);

// What one walk over a module tells the rewrite (nodes borrowed: the tree keeps
// them alive): whether the module itself binds a name the guards call (`locals`,
// `globals`), which `def`s and classes bind `locals` in their own scope, and
// which `def`s are generators.
struct ModuleFacts {
    bool binds_guard_names = false;
    bool declares_module_global = false;  // a `global` statement in the module's own scope
    bool names_annotations = false;       // the name `__annotations__`, anywhere
    std::unordered_set<PyObject *> binds_locals;
    std::unordered_set<PyObject *> generators;
};
ModuleFacts module_facts(py::handle tree);
// The same facts for one top-level statement of a module, read as part of it.
ModuleFacts statement_facts(py::handle statement);

// --- guards (templates.cpp)

py::str function_guard_text(py::handle injector, py::handle node);
py::str module_guard_text(py::handle injector);
py::str class_guard_text(py::handle injector);
py::object build_function_guard(py::handle injector, py::handle node);
py::object build_module_guard(py::handle injector, py::handle node);
py::object build_class_guard(py::handle injector, py::handle node);
// The dead block that gives a method the class cell, as parsed from its text.
py::list keeper_block(long line);

// --- passes (rewrite.cpp)

py::object keep_class_cells(py::handle tree);
py::object inline_comprehensions(py::handle tree);
py::object inline_comprehension(py::handle node);
py::object rewrite_source(py::handle injector, py::handle tree);
// One top-level statement rewritten as `rewrite_source` rewrites it in its
// module (the module guard aside), with the facts read from it: when they say
// the statement binds a guard name, the module gets no guards, and the result
// must not be used.
std::pair<py::object, ModuleFacts> rewrite_statement(py::handle injector, py::handle statement);
// The block keys of a source module by the line they begin on.
py::dict block_table(py::object source_node);

// --- the frame jump (jump.cpp)

// Moves a frame that its thread's trace function holds at a "line" event to the
// first instruction of `line` or after, as that trace function itself would.
// Raises ValueError when the interpreter would refuse it. What leaving its
// `with` and `except` blocks still owes is kept for `leave_jumped_blocks`.
void set_frame_line(py::handle frame, long line);
// Why the jump would be refused before any line is looked at (nullptr when it
// would not): the frame is not the one its thread traces at a "line" event now,
// as when the debugger holds the thread in a frame called from it.
const char *jump_refusal(py::handle frame);
// `set_frame_line` to the first line of a guarded function's code and on into
// its guard: for an armed function guard, the frame then stands at the guard's
// own first instruction, past the test that the armed code jumps over.
void restart_in_guard(py::handle frame, long line);
// On the frame's own thread, once its guard has taken the restart: calls the
// `__exit__` of each `with` block the jump left and lets go of the other values
// it took off the stack, innermost first (what an exit raises is reported as
// unraisable), and makes the handled exception the one that the jump out of its
// `except` blocks left.
void leave_jumped_blocks(py::handle frame);

}  // namespace trellic::frames

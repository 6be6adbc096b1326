// A new version of a file run as one code object per top-level statement, so that
// a save compiles only the statements whose text or place changed.
//
// What a statement becomes (its copy rewritten with the guards, compiled and
// stamped) depends only on its text and place, the module's future flags and the
// stamps of the blocks it holds: those make the key under which the last two
// builds of the file keep it. Run one after the other in the sandbox's namespace,
// the statements' code objects do what the whole module's code does:
// - each is compiled from the very nodes (same positions) with the module's
//   future flags, after the module guard's own code, which the module's code runs
//   at the same place (after the docstring and the future imports);
// - a string statement other than the first is no docstring: it runs nothing, as
//   in the module's code (the first one sets `__doc__`, compiled alone or not);
// - the compiler shares equal constants across one compilation: before every run
//   each code object is made anew with constants shared across all the
//   statements, and fresh (as a compile makes them) where they were kept, but
//   for frozensets (see `Renewal::fresh`);
// - what a statement means depends on another one only through the module's
//   scope: a `global` statement at module level, a future import after the top,
//   or a binding of a name the guards call. Such a module, one whose text may
//   keep a frame of its body (see `may_keep_module_frame`), an error of the
//   compiler and a body that reads `__annotations__` (which the module's code
//   sets up before its first statement) are compiled whole, as are all modules
//   while `incremental_reload` is off;
// - the compiler reads one thing of the whole module's scope: which names it
//   binds by import (a method of such a name is called as an attribute load), so
//   each statement is compiled after a dead block that imports them.
// The bytecode cache still gets the code of the whole module, rewritten again
// from the source model's tree and compiled once the reload is done.
#include <Python.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "trellic/build_config.h"
#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/frames/frames.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/objects/internal.h"
#include "trellic/objects/modules.h"
#include "trellic/source/source_model.h"
#include "trellic/utils/ast_helpers.h"
#include "trellic/submodules.h"
#include "trellic/utils/code.h"

namespace trellic::objects {

namespace {

// What one top-level statement became.
// Only the code is kept: a copy of the statements' trees kept alive for the
// program's life would make each of its full collections walk them.
struct Block {
    py::object code;         // compiled and stamped; run only through a renewed copy
    bool annotates = false;  // see `annotates_module`
    unsigned long used = 0;  // the build that used it last
};

struct FileBlocks {
    std::unordered_map<std::string, Block> blocks;
    unsigned long builds = 0;
    // The statements of the last build by their keys without stamps (hashed), and
    // the statements not among them that were compiled ahead for the next build
    // (see `prepare_reload`), unstamped, by those keys.
    std::unordered_set<size_t> known;
    std::unordered_map<std::string, Block> early;
};

std::unordered_map<std::string, FileBlocks> &file_blocks() {
    static auto &files = immortal<std::unordered_map<std::string, FileBlocks>>();
    return files;
}

// The position fields of a node, by interned name.
struct Positions {
    PyObject *const lineno = interned("lineno"), *const col_offset = interned("col_offset"),
                    *const end_lineno = interned("end_lineno"), *const end_col_offset = interned("end_col_offset"),
                    *const decorator_list = interned("decorator_list");
};

const Positions &positions() {
    static const Positions *const names = new Positions();
    return *names;
}

long node_long(py::handle node, PyObject *name) {
    PyObject *value = frames::node_field(node.ptr(), name);
    return value && PyLong_Check(value) ? PyLong_AsLong(value) : -1;
}

// The first line of a statement, its decorators included.
long first_line(py::handle statement) {
    const Positions &at = positions();
    long line = node_long(statement, at.lineno);
    const frames::AstTypes &t = frames::ast_types();
    if (frames::is_type(statement, t.FunctionDef) || frames::is_type(statement, t.AsyncFunctionDef) ||
        frames::is_type(statement, t.ClassDef))
        for (py::handle d : get_attr(statement, at.decorator_list)) line = std::min(line, node_long(d, at.lineno));
    return line;
}

// The lines the source model read the module's text into; null for another record.
source::LinesPtr module_lines(py::handle info) {
    if (!py::isinstance<source::BlockInfo>(info)) return nullptr;
    auto *module = dynamic_cast<const source::ModuleInfo *>(&info.cast<const source::BlockInfo &>());
    return module ? module->file_lines : nullptr;
}

// The stamps a build gives the blocks: full and relative name by first line.
std::map<long, std::string> stamp_names(const py::dict &table) {
    std::map<long, std::string> names;
    for (auto item : table) {
        auto [fullname, relative] = source::key_names(item.second);
        names[item.first.cast<long>()] = fullname + '\x1f' + relative + '\x1e';
        utils::let_other_threads_run();  // the table is this reload's own
    }
    return names;
}

// A statement's key in the table: the context, its place, the stamps of the
// blocks it holds and its text; and the key without the stamps, which is known
// before the source model is built (a leading statement's marked: it is compiled
// without the prelude).
struct BlockKeys {
    std::string full, plain;
};

// The parts of a statement's keys that its text and place make.
struct BlockParts {
    std::string head, text;  // the context and the place; the text
    long first = 0, last = 0;
};

BlockParts block_parts(py::handle statement, const source::FileLines &lines, const std::string &context) {
    const Positions &at = positions();
    BlockParts parts;
    parts.first = first_line(statement);
    parts.last = node_long(statement, at.end_lineno);
    parts.head = context;
    for (PyObject *field : {at.lineno, at.col_offset, at.end_lineno, at.end_col_offset})
        parts.head += std::to_string(node_long(statement, field)) + ',';
    parts.head += std::to_string(parts.first) + '|';
    parts.text = '|' + lines.join(parts.first - 1, parts.last < 0 ? static_cast<long>(lines.size()) : parts.last);
    return parts;
}

BlockKeys block_keys(const BlockParts &parts, const std::map<long, std::string> &stamps, bool is_leading) {
    std::string stamped;
    for (auto at = stamps.lower_bound(parts.first); at != stamps.end() && at->first <= parts.last; ++at)
        stamped += std::to_string(at->first) + ':' + at->second;
    BlockKeys keys;
    keys.full = parts.head + stamped + parts.text;
    keys.plain = (is_leading ? "L" : "") + parts.head + parts.text;
    return keys;
}

bool is_future_import(py::handle statement) {
    if (!frames::is_type(statement, frames::ast_types().ImportFrom)) return false;
    py::object from = statement.attr("module");
    return !from.is_none() && py::str(from).equal(py::str("__future__"));
}

// The compiler flags of the module's leading future imports; -1 for a name the
// interpreter does not know (the whole compile reports it).
int future_flags(const py::list &body, size_t leading) {
    py::module_ future = py::module_::import("__future__");
    int flags = 0;
    for (size_t i = 0; i < leading; ++i) {
        if (!is_future_import(body[i])) continue;
        for (py::handle alias : body[i].attr("names")) {
            py::object feature = py::getattr(future, py::str(alias.attr("name")), py::none());
            if (feature.is_none() || !has_attr(feature, "compiler_flag")) return -1;
            flags |= py::int_(feature.attr("compiler_flag")).cast<int>();
        }
    }
    return flags;
}

// Whether the statement annotates a name in the module's own scope: the
// compiler then sets up `__annotations__` before the module's first statement.
// It looks where the compiler looks: into the blocks of loops, `if`, `with` and
// `try`, not into definitions or `match` cases.
bool annotates_module(py::handle statement) {
    auto any = [](py::handle list) {
        if (!PyList_Check(list.ptr())) return false;
        for (py::handle s : list)
            if (annotates_module(s)) return true;
        return false;
    };
    py::object type = py::type::of(statement);
    std::string kind = py::str(type.attr("__name__"));
    if (kind == "AnnAssign") return true;
    if (kind == "For" || kind == "AsyncFor" || kind == "While" || kind == "If")
        return any(statement.attr("body")) || any(statement.attr("orelse"));
    if (kind == "With" || kind == "AsyncWith") return any(statement.attr("body"));
    if (kind == "Try" || kind == "TryStar") {
        for (py::handle handler : statement.attr("handlers"))
            if (any(handler.attr("body"))) return true;
        return any(statement.attr("body")) || any(statement.attr("orelse")) || any(statement.attr("finalbody"));
    }
    return false;
}

// Code that does only what the compiler puts before the first statement of a
// module that annotates names: it sets up `__annotations__`.
py::object annotations_setup(py::handle filename) {
    py::object tree = utils::parse_ast(py::str("if False:\n    _: int\n"), filename, py::str("exec"));
    return utils::compile_untraced(tree, filename, py::str("exec"));
}

bool is_stamp(PyObject *constant) {
    size_t size = std::char_traits<char>::length(frames::kMarker);
    return PyBytes_Check(constant) && static_cast<size_t>(PyBytes_GET_SIZE(constant)) >= size &&
           std::memcmp(PyBytes_AS_STRING(constant), frames::kMarker, size) == 0;
}

// Makes code objects anew for one run, their constants shared across the run
// as one compilation shares them: one object per constant key, made fresh where
// a compile makes a new one (not for interned or cached objects).
class Renewal {
public:
    py::object code(py::handle code) {
        static PyObject *const replace = interned("replace"), *const keywords = keyword_names({"co_consts"});
        PyObject *old = reinterpret_cast<PyCodeObject *>(code.ptr())->co_consts;
        Py_ssize_t size = PyTuple_GET_SIZE(old);
        py::tuple consts(static_cast<size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i)
            PyTuple_SET_ITEM(consts.ptr(), i, constant(PyTuple_GET_ITEM(old, i)).release().ptr());
        PyObject *args[] = {nullptr, code.ptr(), consts.ptr()};  // (room before self for the call)
        PyObject *made = PyObject_VectorcallMethod(replace, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords);
        if (!made) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(made);
    }

private:
    py::object constant(py::handle value) {
        PyObject *v = value.ptr();
        if (PyCode_Check(v)) return code(value);
        if (v == Py_None || v == Py_Ellipsis || PyBool_Check(v)) return py::reinterpret_borrow<py::object>(value);
        if (is_stamp(v)) return fresh(value);  // each code object's own, never shared
        py::object key = py::reinterpret_steal<py::object>(_PyCode_ConstantKey(v));
        if (!key) throw py::error_already_set();
        if (PyObject *found = dict_item(shared_, key)) return py::reinterpret_borrow<py::object>(found);
        py::object made = fresh(value);
        shared_[key] = made;
        return made;
    }

    py::object fresh(py::handle value) {
        PyObject *v = value.ptr();
        PyObject *made = nullptr;
        if (PyUnicode_CheckExact(v)) {
            if (PyUnicode_CHECK_INTERNED(v) || PyUnicode_GET_LENGTH(v) <= 1)
                return py::reinterpret_borrow<py::object>(value);
            made = PyUnicode_FromKindAndData(PyUnicode_KIND(v), PyUnicode_DATA(v), PyUnicode_GET_LENGTH(v));
        } else if (PyBytes_CheckExact(v)) {
            made = PyBytes_FromStringAndSize(PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v));
        } else if (PyLong_CheckExact(v)) {
            py::int_ zero(0);
            made = PyNumber_Add(v, zero.ptr());
        } else if (PyFloat_CheckExact(v)) {
            made = PyFloat_FromDouble(PyFloat_AS_DOUBLE(v));
        } else if (PyComplex_CheckExact(v)) {
            made = PyComplex_FromCComplex(PyComplex_AsCComplex(v));
        } else if (PyTuple_CheckExact(v)) {
            if (PyTuple_GET_SIZE(v) == 0) return py::reinterpret_borrow<py::object>(value);
            py::tuple items(static_cast<size_t>(PyTuple_GET_SIZE(v)));
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v); ++i)
                items[static_cast<size_t>(i)] = constant(PyTuple_GET_ITEM(v, i));
            return std::move(items);
        } else if (PyFrozenSet_CheckExact(v)) {
            // Kept as compiled, its items as its statement's compile shared them:
            // the order in which a set iterates depends on the order its items
            // went in, and one made again from this one's items iterates, often,
            // in another order than the compiler's (a loop over a set display
            // would see its items in another order after a save).
            return py::reinterpret_borrow<py::object>(value);
        } else {
            return py::reinterpret_borrow<py::object>(value);
        }
        if (!made) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(made);
    }

    py::dict shared_;
};

py::object module_of(py::list body) {
    return py::module_::import("ast").attr("Module")(py::arg("body") = body, py::arg("type_ignores") = py::list());
}

// The statements with `prelude`'s copy on their first line before them.
py::object after_prelude(const py::list &prelude, py::handle statements, long line) {
    py::list body;
    if (py::len(prelude)) body = frames::clone_at_line(prelude, line);
    for (py::handle s : statements) body.append(s);
    return module_of(body);
}

py::object one_statement(py::handle statement, const py::list &prelude = py::list()) {
    py::list body;
    body.append(statement);
    return after_prelude(prelude, body, first_line(statement));
}

// Adds the names that `statements` bind by import in the module's own scope:
// at top level and in the blocks of compound statements, not in definitions.
void add_imported_names(py::handle statements, std::set<std::string> &names) {
    if (!PyList_Check(statements.ptr())) return;
    const frames::AstTypes &t = frames::ast_types();
    for (py::handle statement : statements) {
        if (frames::is_type(statement, t.Import) || frames::is_type(statement, t.ImportFrom)) {
            for (py::handle alias : statement.attr("names")) {
                py::object as = alias.attr("asname");
                std::string name = py::str(as.is_none() ? py::object(alias.attr("name")) : as);
                if (name != "*") names.insert(name.substr(0, name.find('.')));  // `import a.b` binds a
            }
            continue;
        }
        if (frames::is_type(statement, t.FunctionDef) || frames::is_type(statement, t.AsyncFunctionDef) ||
            frames::is_type(statement, t.ClassDef) || frames::is_type(statement, t.Expr))
            continue;  // the most common statements, and none holds an import of the module's scope
        std::string kind = py::str(py::type::of(statement).attr("__name__"));
        if (kind == "For" || kind == "AsyncFor" || kind == "While" || kind == "If") {
            add_imported_names(statement.attr("body"), names);
            add_imported_names(statement.attr("orelse"), names);
        } else if (kind == "With" || kind == "AsyncWith") {
            add_imported_names(statement.attr("body"), names);
        } else if (kind == "Try" || kind == "TryStar") {
            add_imported_names(statement.attr("body"), names);
            for (py::handle handler : statement.attr("handlers")) add_imported_names(handler.attr("body"), names);
            add_imported_names(statement.attr("orelse"), names);
            add_imported_names(statement.attr("finalbody"), names);
        } else if (kind == "Match") {
            for (py::handle match_case : statement.attr("cases")) add_imported_names(match_case.attr("body"), names);
        }
    }
}

// A block that compiles to nothing and binds `names` by import; empty for none.
py::list import_prelude(const std::set<std::string> &names, py::handle filename) {
    if (names.empty()) return py::list();
    std::string text = "if False:\n    import ";
    for (const std::string &name : names) text += name + (&name == &*names.rbegin() ? "\n" : ", ");
    return utils::parse_ast(py::str(text), filename, py::str("exec")).attr("body");
}

// Stamps the compiled code of a block with the table's names.
py::object stamped(py::handle code, const py::dict &table) {
    py::object stamper = frames::reload_module().attr("CodeStamper")(py::arg("py_obj") = code);
    stamper.attr("stamp_tree")(table);
    return utils::CodeTreeView(stamper).code();
}

// Compiles one block, unstamped; None when the compiler refuses it (the whole
// compile then reports the error as the module's).
py::object compile_unstamped(py::handle tree, py::handle filename, int flags) {
    try {
        return utils::compile_untraced(tree, filename, py::str("exec"), flags);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// The module guard's statements, as a module of their own.
py::object module_guard(py::handle injector) { return injector.attr("build_module_guard")(module_of(py::list())); }

// A copy of a statement of the source model's tree (which keeps its own),
// rewritten with the guards, and the facts read from it.
std::pair<py::object, frames::ModuleFacts> guarded_copy(py::handle injector, py::handle statement) {
    return frames::rewrite_statement(injector, frames::copy_tree(statement));
}

// Whether the text may hold on to a frame of its module body: each statement
// runs in a frame of its own, where the module's code runs all of them in one
// (a frame kept by one statement would show another line, and not be the frame
// of the next). The ways to reach a frame are looked for by name.
bool may_keep_module_frame(const source::FileLines &lines) {
    for (const std::string &line : lines.text) {
        // Each name holds one of these: a line without any holds none.
        bool maybe = false;
        for (const char *part : {"frame", "stack", "f_back", "walk_tb"}) maybe = maybe || line.find(part) != std::string::npos;
        if (!maybe) continue;
        for (const char *name : {"_getframe", "_current_frames", "currentframe", "f_back", "tb_frame", "inspect.stack",
                                 "getouterframes", "getinnerframes", "walk_stack", "walk_tb", "extract_stack",
                                 "gi_frame", "cr_frame", "ag_frame"})
            if (line.find(name) != std::string::npos) return true;
    }
    return false;
}

bool is_guard_injector(py::handle injector) {
    return injector.is_none() ||
           is_instance(injector, trellic::import("frames.frame_reload_manager").attr("GuardInjector"));
}

// Whether the text may be compiled by statement with this injector at all.
bool by_statement(py::handle injector) {
    if (!is_guard_injector(injector)) return false;
    return injector.is_none() || !truthy(trellic::build_settings().attr("dev").attr("raise_injection_error"));
}

// What each statement's code depends on besides its own text and place.
struct Setting {
    size_t leading = 0;  // the docstring and the future imports
    int flags = 0;       // the future imports' compiler flags
    std::set<std::string> imported;
    py::list prelude;
    std::string context;
};

// The setting of the module's statements; none when its future imports make it
// be compiled whole.
std::optional<Setting> module_setting(const py::list &body) {
    Setting out;
    out.leading = frames::leading_statements(body, true);
    out.flags = future_flags(body, out.leading);
    if (out.flags < 0) return std::nullopt;
    for (size_t i = out.leading; i < body.size(); ++i)
        if (is_future_import(body[i])) return std::nullopt;
    return out;
}

void add_imports(Setting &setting, const py::list &body, py::handle filename, bool guarded) {
    add_imported_names(body, setting.imported);
    setting.prelude = import_prelude(setting.imported, filename);
    setting.context = std::to_string(setting.flags) + (guarded ? "g|" : "u|");
    for (const std::string &name : setting.imported) setting.context += name + ',';
    setting.context += '|';
}

// What the work ahead read from the text it parsed, for the build of the model
// made from that parse (whose Info record holds the same lines, and whose tree
// is that parse's): the statements' setting and each one's key parts.
struct Ahead {
    std::weak_ptr<const source::FileLines> lines;
    bool guarded = false;
    Setting setting;
    std::vector<BlockParts> parts;
};

std::unordered_map<std::string, Ahead> &work_ahead() {
    static auto &files = immortal<std::unordered_map<std::string, Ahead>>();
    return files;
}

// What was read ahead for the build of a file whose model holds `lines`, or null.
const Ahead *ahead_for(const std::string &file_key, const source::LinesPtr &lines, bool guarded, size_t statements) {
    auto at = work_ahead().find(file_key);
    if (at == work_ahead().end() || !lines || at->second.lines.lock() != lines) return nullptr;
    const Ahead &ahead = at->second;
    return ahead.guarded == guarded && ahead.parts.size() == statements ? &ahead : nullptr;
}

// What one statement becomes, unstamped; none when the module must be compiled
// whole.
std::optional<Block> compile_statement(py::handle injector, py::handle statement, bool is_leading,
                                       const Setting &setting, py::handle filename) {
    Block block;
    py::object compiled = py::reinterpret_borrow<py::object>(statement);
    frames::ModuleFacts facts;
    if (!injector.is_none()) {
        std::tie(compiled, facts) = guarded_copy(injector, statement);
        if (facts.binds_guard_names) return std::nullopt;
    } else {
        facts = frames::statement_facts(statement);
    }
    if (facts.declares_module_global || facts.names_annotations) return std::nullopt;
    block.annotates = annotates_module(statement);
    // The docstring and the future imports must come first; they call nothing.
    py::object alone = is_leading ? one_statement(compiled) : one_statement(compiled, setting.prelude);
    block.code = compile_unstamped(alone, filename, setting.flags);
    if (block.code.is_none()) return std::nullopt;
    return block;
}

size_t key_hash(const std::string &key) { return std::hash<std::string>()(key); }

}  // namespace

py::object compile_blocks(py::object sandbox, py::object injector, size_t keep) {
    if (!by_statement(injector)) return py::none();
    py::object source = sandbox.attr("source_module");
    py::object tree = py::getattr(source, "node", py::none());
    if (tree.is_none()) return py::none();
    py::object symbol = NodeView(sandbox).source_symbol();
    py::object path = symbol.attr("path");
    py::str filename(path);
    py::list body = tree.attr("body");
    bool guarded = !injector.is_none();
    std::string file_key(filename);
    source::LinesPtr lines = module_lines(symbol.attr("info"));
    // (Read ahead only from a text that is compiled by statement.)
    const Ahead *ahead = ahead_for(file_key, lines, guarded, body.size());
    std::optional<Setting> setting = ahead ? std::optional<Setting>(ahead->setting) : module_setting(body);
    if (!setting) return py::none();
    size_t leading = setting->leading;
    int flags = setting->flags;

    if (guarded) {
        py::object shown = py::module_::import("builtins").attr("format")(diagnostics::alias_path(path), "");
        diagnostics::log_debug(py::str("Injecting " + std::string(py::str(shown)) + " by statement"));
    }
    py::dict table = guarded ? frames::block_table(symbol) : py::dict();
    std::map<long, std::string> stamps = stamp_names(table);
    if (!ahead) {
        if (!lines || may_keep_module_frame(*lines)) return py::none();
        add_imports(*setting, body, filename, guarded);
    }
    const py::list &prelude = setting->prelude;
    const std::string &context = setting->context;

    // The table is read and written only here, with the interpreter held; hits
    // are copied out, as threads run between the statements.
    // A hit is marked as used by this build at once (one look-up per key; a
    // build that gives up keeps its hits one build longer).
    auto find = [&](const std::string &key) -> std::optional<Block> {
        FileBlocks &file = file_blocks()[file_key];
        auto at = file.blocks.find(key);
        if (at == file.blocks.end()) return std::nullopt;
        at->second.used = file.builds + 1;
        return at->second;
    };
    utils::GcPause paused;

    // The module guard, compiled on its own line 1 as in the module's code.
    std::string guard_key = context + "module guard";
    std::optional<Block> guard;
    std::vector<std::pair<std::string, Block>> made;  // entered in the table once all compiled
    if (guarded && !(guard = find(guard_key))) {
        guard.emplace();
        py::object guard_tree = after_prelude(prelude, module_guard(injector).attr("body"), 1);
        guard->code = compile_unstamped(guard_tree, filename, flags);
        if (guard->code.is_none()) return py::none();
        made.emplace_back(guard_key, *guard);
    }

    std::vector<Block> blocks(body.size());
    std::unordered_set<size_t> known;
    for (size_t i = 0; i < body.size(); ++i) {
        py::object statement = body[i];
        BlockKeys both = block_keys(ahead ? ahead->parts[i] : block_parts(statement, *lines, context), stamps, i < leading);
        known.insert(key_hash(both.plain));
        if (std::optional<Block> found = find(both.full)) {
            blocks[i] = *found;
            utils::let_other_threads_run();
            continue;
        }
        // Compiled ahead while the merge period ran, or now.
        std::optional<Block> block;
        FileBlocks &file = file_blocks()[file_key];
        auto early = file.early.find(both.plain);
        if (early != file.early.end()) {
            block = std::move(early->second);
            file.early.erase(early);
        } else {
            block = compile_statement(injector, statement, i < leading, *setting, filename);
            if (!block) return py::none();
        }
        if (guarded) block->code = stamped(block->code, table);
        blocks[i] = *block;
        made.emplace_back(std::move(both.full), *block);
        utils::let_other_threads_run();
    }

    // What runs: the leading statements, the guard, the rest, up to the cut.
    Renewal renewal;
    py::list run;
    bool annotates = false;
    for (size_t i = 0; i < std::min(keep, body.size()); ++i) annotates = annotates || blocks[i].annotates;
    if (annotates) run.append(annotations_setup(filename));
    auto add = [&](size_t i) {
        if (i > 0 && frames::is_docstring(body[i])) return;  // no docstring: runs nothing
        run.append(renewal.code(blocks[i].code));
        utils::let_other_threads_run();
    };
    for (size_t i = 0; i < std::min(keep, leading); ++i) add(i);
    if (guard) run.append(renewal.code(guard->code));
    for (size_t i = leading; i < std::min(keep, body.size()); ++i) add(i);

    if (guarded) {
        // The cache's code: the whole module, rewritten again from the source
        // model's tree as the statements were.
        store_bytecode_later(sandbox.attr("manager"), path, [body, leading, injector, filename, symbol, table]() {
            utils::GcPause paused;
            py::list whole;
            py::list guard = module_guard(injector).attr("body");
            for (size_t i = 0; i <= body.size(); ++i) {
                if (i == leading)
                    for (py::handle s : guard) whole.append(s);
                if (i == body.size()) break;
                whole.append(guarded_copy(injector, body[i]).first);
                utils::let_other_threads_run();
            }
            py::object code = utils::compile_untraced(module_of(whole), filename, py::str("exec"));
            py::object stamper = frames::reload_module().attr("CodeStamper")(py::arg("py_obj") = code);
            stamper.attr("stamp_tree")(table);
            stamper.attr("stamp_code")(symbol);
            return utils::CodeTreeView(stamper).code();
        });
    }

    // The table keeps what this build and the one before used.
    FileBlocks &file = file_blocks()[file_key];
    file.known.swap(known);
    file.early.clear();
    unsigned long build = ++file.builds;
    for (auto &[key, block] : made) {
        block.used = build;
        file.blocks[key] = std::move(block);
    }
    for (auto at = file.blocks.begin(); at != file.blocks.end();)
        at = at->second.used + 1 < build ? file.blocks.erase(at) : std::next(at);
    // The table keeps the compiled blocks; what runs is this run's own copies
    // (no other thread knows them yet: the turns may come between them).
    if (guarded)
        for (py::handle code : run) {
            frames::arm_function_guards(code);
            utils::let_other_threads_run();
        }
    return py::tuple(run);
}

void prepare_reload(py::handle file, const std::string &module_name, const std::function<void()> &between,
                    const std::function<double()> &seconds_left) {
    source::discard_prepared_model(file);
    work_ahead().erase(py::str(file).cast<std::string>());
    if (!incremental_reload()) return;
    py::object early_work = trellic::build_settings().attr("dev").attr("early_reload_work");
    if (!early_work.is_none() && !truthy(early_work)) return;
    py::object injector = guard_injector();
    if (!by_statement(injector)) return;
    utils::GcPause paused;
    std::optional<source::EarlyParse> parsed = source::parse_ahead(file, between);
    if (!parsed) return;
    between();
    source::prepare_model(file, module_name, *parsed, seconds_left(), between);
    py::str filename(file);
    std::string file_key(filename);
    py::list body = parsed->tree.attr("body");
    std::optional<Setting> setting = module_setting(body);
    between();
    if (!setting || may_keep_module_frame(*parsed->lines)) return;
    add_imports(*setting, body, filename, !injector.is_none());
    Ahead ahead;
    ahead.guarded = !injector.is_none();
    ahead.setting = *setting;
    for (size_t i = 0; i < body.size(); ++i) {
        ahead.parts.push_back(block_parts(body[i], *parsed->lines, setting->context));
        utils::let_other_threads_run();  // (the parts are this work's own till kept)
    }
    ahead.lines = parsed->lines;
    work_ahead()[file_key] = std::move(ahead);
    file_blocks()[file_key].early.clear();
    for (size_t i = 0; i < body.size(); ++i) {
        between();
        bool is_leading = i < setting->leading;
        std::string plain = block_keys(work_ahead()[file_key].parts[i], {}, is_leading).plain;
        // A statement of the last build is found in the table by the build.
        if (file_blocks()[file_key].known.count(key_hash(plain))) continue;
        std::optional<Block> block = compile_statement(injector, body[i], is_leading, *setting, filename);
        if (!block) return;  // compiled whole, or its error reported, by the build
        file_blocks()[file_key].early[plain] = *block;
    }
}

}  // namespace trellic::objects

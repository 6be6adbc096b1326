// Values a save leaves to the running program.
//
// The new version of a module is run in a sandbox, so every module-level and
// class-level value exists twice: the running one, which carries the program's
// state (a queue its worker threads wait on, a lock, a counter bumped through
// `global`, a registry filled at run time, a lazily built table, a web
// application configured by the main block), and a fresh one built by the same
// statement. Compared by value the two differ whenever the program changed its
// object, the type compares by identity, or the program rebound the name (a
// `None` placeholder that became a list), and writing the new one back would
// throw that state away at every save of any part of the file.
//
// So a value keeps its running object while its own binding statements, and
// the values those statements read, are the same in both versions:
//   - a name's binding statements are the statements of its module (or class)
//     body that store it: assignments, augmented assignments, imports, `for`
//     and `with` targets, and stores into its attributes or items
//     (`app.config[...] = ...`, `obj.n = 4`), each together with the headers of
//     the `if`, `for`, `while`, `with` and `try` blocks it stands in;
//   - statements that merely use a name (a call, a decorator such as
//     `@app.route`, a class's bases) are not among them, nor are function
//     bodies (the program's own run-time changes);
//   - a value whose statements changed takes its new value, and so does every
//     value whose statements read it (`B = A * 2` after an edit of `A`), in
//     turn; functions and classes are updated in place by their own kinds, so
//     reading one (`counter = Counter()`) does not make a value change;
//   - what another module's save changed cannot be told from this module's
//     text: a name an import binds is left to its kind, and an immutable
//     value whose statements read an imported name (`LIMIT = settings.LIMIT`)
//     is compared by value; a mutable one (`jobs = queue.Queue()`) is kept.
// Names defined by `def` or `class` are left to their kinds, and so are
// functions and properties made by a statement.
//
// A module-level name that the new version lacks is deleted only when the
// running text bound it and the new text no longer does (see
// `keeps_unmatched_value`): a name that only the program binds (a function
// made it through `global`, another module set it) is the program's, and one
// that the new text binds where the new version did not run (inside the
// script's running loop or its main block) stays as the program made it.
//
// A class also keeps the descriptors its machinery made for it (see
// `made_by_class_machinery`): a slot's member descriptor works only on
// instances of the class that made it, so the new version's is never written
// back, whatever the text of the field's default says.
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/objects/class_members_internal.h"
#include "trellic/objects/internal.h"
#include "trellic/objects/module_members.h"
#include "trellic/source/source_model.h"
#include "trellic/submodules.h"
#include "trellic/utils/ast_helpers.h"
#include "trellic/utils/code.h"

namespace trellic::objects {

namespace {

// The ast module's classes that the scan tells apart.
struct Ast {
    py::object Name, Attribute, Subscript, Starred, Store, Del, Load, Import, ImportFrom, definitions, ClassDef, If,
        While, For, With, Try;
    Ast() {
        py::module_ ast = py::module_::import("ast");
        Name = ast.attr("Name");
        Attribute = ast.attr("Attribute");
        Subscript = ast.attr("Subscript");
        Starred = ast.attr("Starred");
        Store = ast.attr("Store");
        Del = ast.attr("Del");
        Load = ast.attr("Load");
        Import = ast.attr("Import");
        ImportFrom = ast.attr("ImportFrom");
        ClassDef = ast.attr("ClassDef");
        definitions = py::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"), ClassDef);
        If = ast.attr("If");
        While = ast.attr("While");
        For = py::make_tuple(ast.attr("For"), ast.attr("AsyncFor"));
        With = py::make_tuple(ast.attr("With"), ast.attr("AsyncWith"));
        py::list tries;
        tries.append(ast.attr("Try"));
        if (has_attr(ast, "TryStar")) tries.append(ast.attr("TryStar"));
        Try = py::tuple(tries);
    }
};

const Ast &ast_classes() {
    static Ast &classes = immortal<Ast>();
    return classes;
}

// One module or class body: per name bound by a statement, the texts of its
// binding statements (in order) and the names they read; the names that a
// `def` or `class` binds.
struct Body {
    py::dict statements;  // name -> list of texts
    py::dict reads;       // name -> set of names
    py::set definitions;
    py::set imported;       // bound by an import
    py::set from_imported;  // bound by `from ... import`
};

// The name that a stored target is a part of: `x` for `x`, `x.a`, `x[k].b`.
py::object stored_base(py::handle target) {
    const Ast &a = ast_classes();
    py::object node = py::reinterpret_borrow<py::object>(target);
    while (py::isinstance(node, a.Attribute) || py::isinstance(node, a.Subscript) || py::isinstance(node, a.Starred))
        node = node.attr("value");
    return py::isinstance(node, a.Name) ? py::object(node.attr("id")) : py::object(py::none());
}

// The names a statement (or a block's header) stores, and the names it reads.
void stores_and_reads(py::handle part, py::set &stores, py::set &reads) {
    const Ast &a = ast_classes();
    if (py::isinstance(part, a.Import) || py::isinstance(part, a.ImportFrom)) {
        for (py::handle alias : part.attr("names")) {
            py::object as = alias.attr("asname");
            std::string name = py::str(as.is_none() ? py::object(alias.attr("name")) : as);
            if (name == "*") continue;
            stores.add(py::str(name.substr(0, name.find('.'))));
        }
        return;
    }
    utils::walk_ast(part, [&](py::handle node) {
        bool name = py::isinstance(node, a.Name);
        if (!name && !py::isinstance(node, a.Attribute) && !py::isinstance(node, a.Subscript)) return;
        py::object ctx = node.attr("ctx");
        if (py::isinstance(ctx, a.Store) || py::isinstance(ctx, a.Del)) {
            py::object base = stored_base(node);
            if (!base.is_none()) stores.add(base);
        } else if (name && py::isinstance(ctx, a.Load)) {
            reads.add(node.attr("id"));
        }
    });
}

// What `enter` reads of a statement that stands in no block's header: the
// names it stores and reads, and its text.
struct Entered {
    py::set stores, reads;
    py::str text;
};

unsigned long &text_count() {
    static unsigned long count = 0;
    return count;
}

const Entered &entered(py::handle part) {
    static auto *memo = new NodeMemo<Entered>();  // lives as long as the process
    return memo->get(part, [](py::handle node) {
        Entered made;
        stores_and_reads(node, made.stores, made.reads);
        made.text = utils::dump_ast(node);
        utils::untrack_plain(made.stores);
        utils::untrack_plain(made.reads);
        return made;
    });
}

void enter(Body &body, py::handle part, const std::string &context, const py::set &context_reads) {
    py::set stores, reads;
    py::str text;
    if (context.empty() && !py::len(context_reads)) {
        const Entered &known = entered(part);
        stores = known.stores;
        reads = known.reads;
        text = known.text;
    } else {
        stores_and_reads(part, stores, reads);
        for (py::handle r : context_reads) reads.add(r);
        text = py::str(context + std::string(utils::dump_ast(part)));
    }
    if (!py::len(stores)) return;
    const Ast &a = ast_classes();
    bool from = py::isinstance(part, a.ImportFrom);
    if (from || py::isinstance(part, a.Import))
        for (py::handle name : stores) {
            body.imported.add(name);
            if (from) body.from_imported.add(name);
        }
    for (py::handle name : stores) {
        if (!body.statements.contains(name)) {
            body.statements[name] = py::list();
            body.reads[name] = py::set();
        }
        py::list(body.statements[name]).append(text);
        py::set known = body.reads[name];
        for (py::handle r : reads) known.add(r);
    }
}

// A block's statements; `context` is the text of the headers it stands in.
void scan(Body &body, py::handle statements, const std::string &context, const py::set &context_reads) {
    const Ast &a = ast_classes();
    auto nested = [&](py::handle block, py::handle header) {
        std::string inner = context;
        py::set inner_reads;
        for (py::handle r : context_reads) inner_reads.add(r);
        if (!header.is_none()) {
            enter(body, header, context, context_reads);  // a `for` or `with` target, an `except ... as` name
            py::set ignored;
            stores_and_reads(header, ignored, inner_reads);
            inner += std::string(utils::dump_ast(header)) + "|";
        }
        scan(body, block, inner, inner_reads);
    };
    for (py::handle statement : statements) {
        // A large module's text takes long to scan; the scans read only the
        // tool's own syntax trees, and the program is not changed yet.
        utils::let_other_threads_run();
        if (py::isinstance(statement, a.definitions)) {
            body.definitions.add(statement.attr("name"));
        } else if (py::isinstance(statement, a.If) || py::isinstance(statement, a.While)) {
            py::object test = statement.attr("test");
            nested(statement.attr("body"), test);
            nested(statement.attr("orelse"), test);
        } else if (py::isinstance(statement, a.For)) {
            py::tuple header = py::make_tuple(statement.attr("target"), statement.attr("iter"));
            py::object as_list = imported_module("ast").attr("Tuple")(py::list(header), a.Load());
            nested(statement.attr("body"), as_list);
            nested(statement.attr("orelse"), as_list);
        } else if (py::isinstance(statement, a.With)) {
            py::list managers;
            for (py::handle item : statement.attr("items")) {
                enter(body, item, context, context_reads);  // binds its `as` name
                managers.append(item.attr("context_expr"));
            }
            nested(statement.attr("body"), imported_module("ast").attr("Tuple")(managers, a.Load()));
        } else if (py::isinstance(statement, a.Try)) {
            nested(statement.attr("body"), py::none());
            for (py::handle handler : statement.attr("handlers")) {
                if (!handler.attr("name").is_none()) body.definitions.add(handler.attr("name"));
                py::object type = handler.attr("type");
                nested(handler.attr("body"), type.is_none() ? py::object(py::none()) : type);
            }
            nested(statement.attr("orelse"), py::none());
            nested(statement.attr("finalbody"), py::none());
        } else {
            enter(body, statement, context, context_reads);
        }
    }
}

// The statements of the blocks that a body's compound statements hold (not
// the bodies of functions and classes).
std::vector<py::object> blocks_of(py::handle statement) {
    const Ast &a = ast_classes();
    std::vector<py::object> out;
    if (py::isinstance(statement, a.If) || py::isinstance(statement, a.While) || py::isinstance(statement, a.For) ||
        py::isinstance(statement, a.With) || py::isinstance(statement, a.Try)) {
        for (const char *field : {"body", "orelse", "finalbody"})
            if (has_attr(statement, field)) out.push_back(statement.attr(field));
        if (has_attr(statement, "handlers"))
            for (py::handle handler : statement.attr("handlers")) out.push_back(handler.attr("body"));
    }
    return out;
}

// Adds the classes of a statement list (and of the blocks its compound
// statements hold), each under its name, the first one found first.
void index_classes(py::handle statements, py::dict &out) {
    const Ast &a = ast_classes();
    for (py::handle statement : statements) {
        if (py::isinstance(statement, a.ClassDef)) {
            py::object name = statement.attr("name");
            if (!out.contains(name)) out[name] = statement;
        }
        for (const py::object &block : blocks_of(statement)) index_classes(block, out);
    }
}

// Adds to `marked`, in turn, every name of the body whose statements read a
// name of the body that is marked or in `seeds`, or a name the body does not
// bind that `outer` (the enclosing module's, or None) holds.
void spread(const Body &body, py::set &marked, const py::set &seeds, py::handle outer) {
    for (bool grew = true; grew;) {
        grew = false;
        for (auto item : body.reads) {
            py::handle name = item.first;
            if (marked.contains(name)) continue;
            for (py::handle r : item.second) {
                if (r.equal(name)) continue;
                bool hit = body.statements.contains(r) ? marked.contains(r) || seeds.contains(r)
                                                       : !outer.is_none() && outer.contains(r);
                if (hit) {
                    marked.add(name);
                    grew = true;
                    break;
                }
            }
        }
    }
}

// The names of a body whose statements changed between two texts, and those
// that read one of them, in turn; `outer` holds the changed names of the
// enclosing module body (a class attribute may read a module value).
py::set changed_names(const Body &before, const Body &after, py::handle outer) {
    py::set changed;
    for (const py::dict *statements : {&before.statements, &after.statements})
        for (auto item : *statements) {
            py::handle name = item.first;
            if (!before.statements.contains(name) || !after.statements.contains(name) ||
                !py::object(before.statements[name]).equal(after.statements[name]))
                changed.add(name);
        }
    spread(after, changed, py::set(), outer);
    return changed;
}

// The names whose value comes from other modules: those a `from` import binds,
// and those whose statements read an imported name or another such name, in
// turn (`LIMIT = settings.LIMIT * 2`). The text cannot tell whether what they
// read changed. `outer`: the enclosing module's names that reach an import.
py::set external_names(const Body &body, py::handle outer) {
    py::set external;
    for (py::handle name : body.from_imported) external.add(name);
    spread(body, external, body.imported, outer);
    return external;
}

// Kept for the last two texts: the tables hold only names and texts, and stay
// out of the collector's generations (see `untrack_plain`).
Body scan_body(py::handle statements) {
    Body body;
    scan(body, statements, "", py::set());
    for (py::handle table : {py::handle(body.statements), py::handle(body.reads), py::handle(body.definitions),
                             py::handle(body.imported), py::handle(body.from_imported)})
        utils::untrack_plain(table);
    return body;
}

// What the scans of one module text found. A reload reads two texts, the
// running one (the new text of the save before) and the new one, and asks
// about each many times (once per value of the module); the record of a text
// lives as long as the text is one of the last two asked about, so the new text
// of one save is not parsed or scanned again as the running text of the next.
struct TextFacts {
    py::object text;
    py::object tree;                                // its syntax tree, once parsed
    std::shared_ptr<const Body> module;             // the scan of the module's body
    std::unordered_map<std::string, std::shared_ptr<const Body>> classes;  // by qualified name; null: no such class
    // per statement list of the tree (the list kept with it): its classes by name
    std::unordered_map<PyObject *, std::pair<py::object, py::dict>> class_index;
    py::object bound;                               // the names the module's body binds
    py::dict memo;                                  // other scans' answers, by their keys
};

// The record of `text`, made when it is asked about first; the record least
// recently asked about goes when a third text comes.
TextFacts &facts_of(py::handle text) {
    static auto *records = new std::vector<std::unique_ptr<TextFacts>>();  // lives as long as the process
    auto found = std::find_if(records->begin(), records->end(), [&](const std::unique_ptr<TextFacts> &record) {
        return record->text.is(text);
    });
    if (found == records->end())
        found = std::find_if(records->begin(), records->end(),
                             [&](const std::unique_ptr<TextFacts> &record) { return record->text.equal(text); });
    if (found == records->end()) {
        auto record = std::make_unique<TextFacts>();
        record->text = py::reinterpret_borrow<py::object>(text);
        ++text_count();
        std::unique_ptr<TextFacts> gone;
        if (records->size() >= 2) {
            gone = std::move(records->front());
            records->erase(records->begin());
        }
        records->push_back(std::move(record));
        // The tree of the text that goes may be the last of its version.
        if (gone) utils::free_tree_later(gone->tree);
    } else if (found + 1 != records->end()) {
        std::rotate(found, found + 1, records->end());
    }
    return *records->back();
}

// The text's tree as `ast.parse` makes it. A text that the source model did not
// parse (the running text of a module loaded from the disk cache) is parsed
// here in pieces, with the program's threads getting their turns between them,
// and kept out of the collector as the model's trees are.
py::object parsed_tree(TextFacts &facts) {
    if (!facts.tree)
        facts.tree = utils::parse_module_in_pieces(facts.text, py::str("<unknown>"), utils::kParsePieceLines,
                                                   [] { utils::let_other_threads_run(); }, true);
    return facts.tree;
}

std::shared_ptr<const Body> module_scan(TextFacts &facts) {
    if (!facts.module) facts.module = std::make_shared<const Body>(scan_body(parsed_tree(facts).attr("body")));
    return facts.module;
}

// The body of the class of that qualified name in the text, or None: a class
// defined in the module's body or its blocks, and the classes nested in it.
py::object class_body(TextFacts &facts, const std::string &qualname) {
    py::object statements = parsed_tree(facts).attr("body");
    size_t start = 0;
    while (true) {
        auto indexed = facts.class_index.find(statements.ptr());
        if (indexed == facts.class_index.end()) {
            py::dict classes;
            index_classes(statements, classes);
            indexed = facts.class_index.emplace(statements.ptr(), std::make_pair(statements, classes)).first;
        }
        size_t dot = qualname.find('.', start);
        py::str name(qualname.substr(start, dot == std::string::npos ? dot : dot - start));
        const py::dict &classes = indexed->second.second;
        if (!classes.contains(name)) return py::none();
        statements = py::object(classes[name]).attr("body");
        if (dot == std::string::npos) return statements;
        start = dot + 1;
    }
}

// The scan of the class body of that qualified name, or null when the text has no such class.
std::shared_ptr<const Body> class_scan(TextFacts &facts, const std::string &qualname) {
    auto found = facts.classes.find(qualname);
    if (found != facts.classes.end()) return found->second;
    py::object body = class_body(facts, qualname);
    std::shared_ptr<const Body> scan = body.is_none() ? nullptr : std::make_shared<const Body>(scan_body(body));
    facts.classes.emplace(qualname, scan);
    return scan;
}

// What the two texts of a module say about the values of one body (the
// module's, for an empty `qualname`, or a class's), or None when the class is
// not found in both.
py::object kept_names(py::handle old_text, py::handle new_text, const std::string &qualname) {
    // Kept for one pair of texts, the reload's, by body.
    static py::dict *cache = new py::dict();              // lives as long as the process
    static py::object *texts = new py::object(py::none());  // the pair the cache is for
    py::tuple pair = py::make_tuple(old_text, new_text);
    if (texts->is_none() || !texts->equal(pair)) {
        cache->clear();
        *texts = pair;
    }
    py::str key(qualname);
    if (cache->contains(key)) return (*cache)[key];
    py::object result = py::none();
    // (kept, external, imported, and for the module's body the names that
    // changed and those that reach an import, which class attributes may read)
    auto analyse = [&](const Body &before, const Body &after, py::handle changed_outer, py::handle external_outer) {
        py::set changed = changed_names(before, after, changed_outer), kept;
        for (auto item : after.statements) {
            py::handle name = item.first;
            if (!before.statements.contains(name) || changed.contains(name)) continue;
            if (before.definitions.contains(name) || after.definitions.contains(name)) continue;
            kept.add(name);
        }
        py::set external = external_names(after, external_outer), reaching;
        for (const py::set *names : {static_cast<const py::set *>(&external), &after.imported})
            for (py::handle name : *names) reaching.add(name);
        return py::make_tuple(kept, external, after.imported, changed, reaching);
    };
    if (qualname.empty()) {
        std::shared_ptr<const Body> before = module_scan(facts_of(old_text)), after = module_scan(facts_of(new_text));
        result = analyse(*before, *after, py::none(), py::none());
    } else {
        std::shared_ptr<const Body> before = class_scan(facts_of(old_text), qualname);
        std::shared_ptr<const Body> after = before ? class_scan(facts_of(new_text), qualname) : nullptr;
        if (before && after) {
            py::tuple module = kept_names(old_text, new_text, "");
            result = analyse(*before, *after, module[3], module[4]);
        }
    }
    utils::untrack_plain(result);
    (*cache)[key] = result;
    return result;
}

}  // namespace

namespace {

// A module's text, one str object per version of its lines: every value of
// the module asks for it, and joining the file again for each (and hashing and
// comparing the copies in the caches) cost the square of the file's size. A
// module's text is made from its lines alone, which are replaced, never changed.
std::vector<std::pair<source::LinesPtr, py::object>> &module_texts() {
    static auto *texts = new std::vector<std::pair<source::LinesPtr, py::object>>();  // lives as long as the process
    return *texts;
}

// The text already made for a module record's lines; null when there is none.
py::object known_text(const source::ModuleInfo *module_info) {
    if (module_info)
        for (auto &entry : module_texts())
            if (entry.first == module_info->file_lines) return entry.second;
    return py::object();
}

py::object info_text(py::handle info) {
    const source::ModuleInfo *module_info =
        py::isinstance<source::BlockInfo>(info) ? dynamic_cast<const source::ModuleInfo *>(&info.cast<const source::BlockInfo &>())
                                                : nullptr;
    if (py::object known = known_text(module_info)) return known;
    py::object text = py::getattr(info, "source", py::none());
    if (!PyUnicode_Check(text.ptr())) return py::none();
    if (module_info) {
        auto &texts = module_texts();
        if (texts.size() >= 8) texts.erase(texts.begin());
        texts.emplace_back(module_info->file_lines, text);
    }
    return text;
}

}  // namespace

py::object parsed(py::handle text) { return parsed_tree(facts_of(text)); }

unsigned long scanned_texts() { return text_count(); }

py::dict text_memo(py::handle text) { return facts_of(text).memo; }

py::object module_text(py::handle node) {
    NodeView module = NodeView(node).module();
    if (module.is_none()) return py::none();
    py::object symbol = module.source_symbol();
    if (symbol.is_none()) return py::none();
    // A text already made for the model's record answers without wrapping the record.
    if (const source::SourceSymbol *key = source::key_of(symbol)) {
        const source::BaseInfo *info = key->info.get();
        if (!info) return py::none();
        if (py::object known = known_text(dynamic_cast<const source::ModuleInfo *>(info))) return known;
    }
    static PyObject *const info_name = interned("info");
    PyObject *info = nullptr;
    if (_PyObject_LookupAttr(symbol.ptr(), info_name, &info) < 0) PyErr_Clear();  // as getattr with a default
    if (!info || info == Py_None) {
        Py_XDECREF(info);
        return py::none();
    }
    return info_text(py::reinterpret_steal<py::object>(info));
}

void remember_module_tree(py::handle info, py::handle tree) {
    py::object text = info_text(info);
    if (text.is_none() || tree.is_none()) return;
    TextFacts &facts = facts_of(text);
    if (!facts.tree) facts.tree = py::reinterpret_borrow<py::object>(tree);
}

namespace {

// The qualified name of the body that holds the node's name: "" for the
// module's, the class's for a class attribute; null for anything else (an
// item of a dictionary, an element of a list).
bool body_of(py::handle node, std::string &qualname) {
    NodeView parent = NodeView(node).parent();
    if (parent.is_none()) return false;
    if (parent.is(NodeView(node).module())) {
        qualname.clear();
        return true;
    }
    for (py::object at = parent; !at.is(NodeView(node).module()); at = NodeView(at).parent())
        if (at.is_none() || !is_class_node(at)) return false;
    qualname = py::str(node_relative_name(parent));
    return !qualname.empty();
}

// The names a module text binds anywhere in its body and blocks (not in its
// functions).
py::set bound_names(py::handle text) {
    TextFacts &facts = facts_of(text);
    if (facts.bound) return facts.bound;
    std::shared_ptr<const Body> body = module_scan(facts);
    py::set bound;
    for (auto item : body->statements) bound.add(item.first);
    for (py::handle definition : body->definitions) bound.add(definition);
    facts.bound = bound;
    return bound;
}

bool is_immutable(py::handle value) {
    PyObject *v = value.ptr();
    return v == Py_None || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyComplex_CheckExact(v) ||
           PyUnicode_CheckExact(v) || PyBytes_CheckExact(v) || PyBool_Check(v) || PyTuple_Check(v) ||
           PyFrozenSet_CheckExact(v) || PyRange_Check(v) || v == Py_Ellipsis;
}

}  // namespace

bool made_by_class_machinery(py::handle cls, py::handle value) {
    // A slot of `__slots__` or `@dataclass(slots=True)` (a member descriptor)
    // and a computed attribute of the class's layout (a getset descriptor).
    PyTypeObject *type = Py_TYPE(value.ptr());
    if (type != &PyMemberDescr_Type && type != &PyGetSetDescr_Type) return false;
    py::object owner = py::getattr(value, "__objclass__", py::none());
    return owner.is(cls);
}

bool keeps_unmatched_value(py::handle old_node, py::handle new_container) {
    py::object name = NodeView(old_node).name();
    NodeView parent = NodeView(old_node).parent();
    if (!PyUnicode_Check(name.ptr()) || parent.is_none() || !parent.is(NodeView(old_node).module())) return false;
    py::object old_text = module_text(old_node), new_text = module_text(new_container);
    if (old_text.is_none() || new_text.is_none()) return false;
    try {
        return !bound_names(old_text).contains(name) || bound_names(new_text).contains(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

bool keeps_running_value(py::handle old_node, py::handle new_node) {
    py::object name = NodeView(old_node).name();
    if (!PyUnicode_Check(name.ptr()) || !name.equal(NodeView(new_node).name())) return false;
    // Functions (`g = lambda: 1`, `inner = make()`) and properties are patched in
    // place by their own kinds, which also carry their code's new lines. Tested
    // first: the cheaper test, and most members of a class are functions.
    for (py::handle node : {old_node, new_node})
        if (is_function_node(node) || PyObject_TypeCheck(NodeView(node).py_obj().ptr(), &PyProperty_Type)) return false;
    std::string qualname;
    if (!body_of(old_node, qualname)) return false;
    if (!qualname.empty() && made_by_class_machinery(NodeView(old_node).parent().py_obj(), NodeView(old_node).py_obj()))
        return true;
    py::object old_text = module_text(old_node), new_text = module_text(new_node);
    if (old_text.is_none() || new_text.is_none()) return false;
    py::object kept;
    try {
        kept = kept_names(old_text, new_text, qualname);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_SyntaxError) || e.matches(PyExc_ValueError)) return false;
        throw;
    }
    if (kept.is_none() || !py::set(kept[py::int_(0)]).contains(name)) return false;
    // A value that comes from another module keeps its running object only when
    // it is mutable (a queue, a lock, a registry made from an imported class);
    // an immutable one is compared by value, and a name an import binds by its kind.
    if (py::set(kept[py::int_(2)]).contains(name)) return false;
    if (py::set(kept[py::int_(1)]).contains(name)) return !is_immutable(NodeView(old_node).py_obj());
    return true;
}

}  // namespace trellic::objects

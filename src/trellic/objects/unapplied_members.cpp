// Class members that a save changed and that no node stands for.
//
// The tree compares a class by the members its namespace holds. A class whose
// machinery takes annotated fields out of the namespace (a model class of a
// validation library, keeping `age: int = 0` in its own field table) has no
// node for such a field: an edit of its default produced no action, and the
// save was reported as reloaded while new instances kept the old default. Such
// a change is refused as not reloadable, naming the definition.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/objects/base.h"
#include "trellic/objects/class_members_internal.h"
#include "trellic/objects/internal.h"
#include "trellic/objects/members_internal.h"
#include "trellic/objects/module_members.h"
#include "trellic/source/kinds.h"
#include "trellic/submodules.h"
#include "trellic/utils/ast_helpers.h"
#include "trellic/utils/code.h"

namespace trellic::objects {

namespace {

// The classes of a statement list of `text` by name (the last of each name),
// kept with the text under `key`: every class of a module looks itself up in
// the module's body.
py::dict classes_by_name(py::handle text, py::handle body, const py::tuple &key) {
    py::dict memo = text_memo(text);
    if (memo.contains(key)) return memo[key];
    py::object ClassDef = imported_module("ast").attr("ClassDef");
    py::dict classes;
    for (py::handle statement : body)
        if (py::isinstance(statement, ClassDef)) classes[statement.attr("name")] = statement;
    memo[key] = classes;
    return classes;
}

// A module text's syntax tree, or None for a text that does not parse.
py::object tree_or_none(py::handle text) {
    try {
        return parsed(text);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_SyntaxError) || e.matches(PyExc_ValueError)) return py::none();
        throw;
    }
}

// name -> the statements of one scope that bind it (assign it a value, define
// it, import it), for the module's top level (`path` empty) or the class at
// `path` (its names from the top level) in the module text `text`.
py::dict scan_scope_bindings(py::handle text, const std::vector<std::string> &path) {
    py::dict out;
    py::module_ ast = imported_module("ast");
    py::object tree = tree_or_none(text);
    if (tree.is_none()) return out;
    py::object ClassDef = ast.attr("ClassDef"), AnnAssign = ast.attr("AnnAssign"), Assign = ast.attr("Assign"),
               Name = ast.attr("Name");
    py::object definitions = py::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"), ClassDef);
    py::object imports = py::make_tuple(ast.attr("Import"), ast.attr("ImportFrom"));
    py::object body = tree.attr("body");
    py::list prefix;
    prefix.append(py::str("classes"));
    for (const std::string &name : path) {
        // The last class of that name among the body's statements.
        py::dict classes = classes_by_name(text, body, py::tuple(prefix));
        prefix.append(py::str(name));
        py::str key(name);
        if (!classes.contains(key)) return out;
        body = py::object(classes[key]).attr("body");
    }
    auto bind = [&](py::handle name, py::handle statement) {
        if (!out.contains(name)) out[name] = py::list();
        py::list(out[name]).append(statement);
    };
    for (py::handle statement : body) {
        utils::let_other_threads_run();  // a large module's scopes take long to read
        if (py::isinstance(statement, definitions)) {
            bind(statement.attr("name"), statement);
        } else if (py::isinstance(statement, imports)) {
            for (py::handle alias : statement.attr("names")) {
                py::object as = alias.attr("asname");
                bind(as.is_none() ? py::object(alias.attr("name").attr("split")(".")[py::int_(0)]) : as, statement);
            }
        } else {
            py::list targets;
            if (py::isinstance(statement, AnnAssign) && !statement.attr("value").is_none())
                targets.append(statement.attr("target"));
            else if (py::isinstance(statement, Assign))
                targets = statement.attr("targets");
            for (py::handle target : targets)
                if (py::isinstance(target, Name)) bind(target.attr("id"), statement);
        }
    }
    // Kept with the text and never changed: out of the collector's generations
    // when its statements are (see `utils::untrack_sealed`).
    for (auto item : out) utils::untrack_sealed(item.second);
    utils::untrack_sealed(out);
    return out;
}

// The bindings of one scope, kept with the text: a save asks for the module's
// and each class's scope in both texts once per member.
py::dict scope_bindings(py::handle text, const std::vector<std::string> &path) {
    py::list key;
    key.append(py::str("scope bindings"));
    for (const std::string &part : path) key.append(py::str(part));
    py::dict memo = text_memo(text);
    py::tuple scope(key);
    if (memo.contains(scope)) return memo[scope];
    py::dict bindings = scan_scope_bindings(text, path);
    memo[scope] = bindings;
    return bindings;
}

// Whether two lists of binding statements (of two texts) are the same
// statements, compared by their dumps (no positions): made only for the names
// a rule must decide, since dumping a scope's definitions whole costs more than
// the rest of a class's comparison.
bool same_bindings(py::handle before, py::handle after) {
    py::list mine = py::reinterpret_borrow<py::list>(before), theirs = py::reinterpret_borrow<py::list>(after);
    if (mine.size() != theirs.size()) return false;
    for (size_t i = 0; i < mine.size(); ++i)
        if (!mine[i].is(theirs[i]) && !utils::dump_ast(mine[i]).equal(utils::dump_ast(theirs[i]))) return false;
    return true;
}

// Whether two module texts are equal, remembered for the last pair: every
// class of a module asks, and two large texts that differ near their end are
// read whole to tell.
bool same_texts(py::handle old_text, py::handle new_text) {
    struct Pair {
        py::object old_text, new_text;
        bool same = false;
    };
    static Pair &last = *new Pair();  // lives as long as the process
    if (last.old_text.is(old_text) && last.new_text.is(new_text)) return last.same;
    bool same = py::reinterpret_borrow<py::object>(old_text).equal(new_text);
    last = Pair{py::reinterpret_borrow<py::object>(old_text), py::reinterpret_borrow<py::object>(new_text), same};
    return same;
}

std::vector<std::string> dotted_parts(py::handle name) {
    std::vector<std::string> parts;
    for (py::handle part : py::str(name).attr("split")(".")) parts.push_back(part.cast<std::string>());
    return parts;
}

bool is_dunder(const std::string &name) {
    return name.size() > 4 && name.compare(0, 2, "__") == 0 && name.compare(name.size() - 2, 2, "__") == 0;
}

[[noreturn]] void refuse_definition(const std::string &fullname) {
    py::dict data;
    data["reason"] = "Changed definition that can't be applied";
    data["definition"] = diagnostics::alias_dotted_name(py::str(fullname));
    diagnostics::raise_internal_error(data);
}

}  // namespace

void refuse_unapplied_members(py::object self, py::object new_, py::handle actions) {
    py::object old_text = module_text(self), new_text = module_text(new_);
    if (old_text.is_none() || new_text.is_none() || same_texts(old_text, new_text)) return;
    std::vector<std::string> path = dotted_parts(node_relative_name(self));
    py::dict before = scope_bindings(old_text, path), after = scope_bindings(new_text, path);
    py::dict old_children = NodeView(self).children(), new_children = NodeView(new_).children();
    std::string own = py::str(NodeView(self).fullname());
    py::set acted;
    for (py::handle action : actions) acted.add(py::str(ActionView(action).obj().fullname()));
    for (auto item : after) {
        std::string name = py::str(item.first);
        if (is_dunder(name) || !before.contains(item.first)) continue;
        if (old_children.contains(item.first) || new_children.contains(item.first)) continue;
        if (acted.contains(py::str(own)) || acted.contains(py::str(own + "." + name))) continue;
        if (same_bindings(before[item.first], item.second)) continue;
        refuse_definition(own + "." + name);
    }
}

bool definition_changed(py::object old, py::object new_) {
    py::object old_text = module_text(old), new_text = module_text(new_);
    if (old_text.is_none() || new_text.is_none()) return false;
    NodeView parent = NodeView(old).parent();
    std::vector<std::string> path;
    if (!parent.is_none() && !parent.is(NodeView(old).module())) path = dotted_parts(node_relative_name(parent));
    py::object name = NodeView(old).name();
    py::dict before = scope_bindings(old_text, path), after = scope_bindings(new_text, path);
    py::object mine = before.contains(name) ? py::object(before[name]) : py::object(py::list());
    py::object theirs = after.contains(name) ? py::object(after[name]) : py::object(py::list());
    return !same_bindings(mine, theirs);
}

void refuse_changed_opaque(py::object old, py::object new_) {
    if (NodeView(old).py_obj().is(NodeView(new_).py_obj())) return;
    if (definition_changed(old, new_)) refuse_definition(py::str(NodeView(old).fullname()));
}

namespace {

// A store of a statement into an attribute (or an item) of a name: `x.a[k].b =`
// stores into `x`, through its attribute `a` ("" for an item), deeper.
struct StoreInto {
    py::object name;
    py::str attribute;
    bool deeper;
};

// The stores of one statement of a body (not its blocks'), and its text when it has any.
struct StatementStores {
    std::vector<StoreInto> stores;
    py::object text;
};

const StatementStores &statement_stores(py::handle statement) {
    static auto *memo = new NodeMemo<StatementStores>();  // lives as long as the process
    return memo->get(statement, [](py::handle statement) {
        py::module_ ast = imported_module("ast");
        py::object Attribute = ast.attr("Attribute"), Subscript = ast.attr("Subscript"), Name = ast.attr("Name"),
                   Load = ast.attr("Load");
        // A compound statement's own stores are in its header; its blocks are scanned by themselves.
        py::list parts;
        if (!has_attr(statement, "body")) parts.append(statement);
        else if (has_attr(statement, "target"))
            parts.append(statement.attr("target"));  // a `for` loop's
        else if (has_attr(statement, "items"))
            for (py::handle item : statement.attr("items")) parts.append(item);  // a `with` block's `as` targets
        StatementStores out;
        for (py::handle part : parts)
            utils::walk_ast(part, [&](py::handle node) {
                if (!py::isinstance(node, Attribute) && !py::isinstance(node, Subscript)) return;
                if (py::isinstance(node.attr("ctx"), Load)) return;
                // Down the chain to the name: `x.a[k].b` -> `x`, remembering the link next to it.
                py::object link = py::reinterpret_borrow<py::object>(node), below = link.attr("value");
                bool deeper = false;
                while (py::isinstance(below, Attribute) || py::isinstance(below, Subscript)) {
                    link = below;
                    below = link.attr("value");
                    deeper = true;
                }
                if (!py::isinstance(below, Name)) return;
                bool attribute = py::isinstance(link, Attribute);
                out.stores.push_back({below.attr("id"), attribute ? py::str(link.attr("attr")) : py::str(""),
                                      deeper || !attribute});
            });
        // Dumped only when it holds a store: most statements hold none.
        if (!out.stores.empty()) out.text = utils::dump_ast(statement);
        return out;
    });
}

// Per (the path of a definition, attribute, whether the store goes deeper) the
// dumps of the statements of the module's top level, or of a class body
// (their blocks included, not function bodies), that store into or delete an
// attribute of a name a `def` or `class` of the same body binds: `Stats.unit =
// "ms"` after `class Stats` gives (("Stats",), "unit", False). The attribute
// is "" for a store that reaches the definition by a subscript, and the store
// goes deeper for `Stats.limits[k] = v` or `Stats.a.b = 1`.
void scan_outside_stores(py::handle body, const py::tuple &path, py::dict &out) {
    py::module_ ast = imported_module("ast");
    py::object ClassDef = ast.attr("ClassDef"), If = ast.attr("If");
    py::object definitions = py::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"), ClassDef);
    std::vector<py::object> statements, classes;
    py::set defined;
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(body)};
    while (!pending.empty()) {
        py::object block = pending.back();
        pending.pop_back();
        for (py::handle statement : block) {
            if (py::isinstance(statement, definitions)) {
                defined.add(statement.attr("name"));
                if (py::isinstance(statement, ClassDef)) classes.push_back(py::reinterpret_borrow<py::object>(statement));
                continue;
            }
            statements.push_back(py::reinterpret_borrow<py::object>(statement));
            // The script's main block, which a save does not run again, sets nothing on the new version.
            bool main_block = py::isinstance(statement, If) && source::is_main_guard(statement.attr("test"));
            for (const char *field : {"body", "orelse", "finalbody"})
                if (has_attr(statement, field) && !(main_block && std::string(field) == "body"))
                    pending.push_back(statement.attr(field));
            if (has_attr(statement, "handlers"))
                for (py::handle handler : statement.attr("handlers")) pending.push_back(handler.attr("body"));
        }
    }
    for (const py::object &statement : statements) {
        utils::let_other_threads_run();
        const StatementStores &found = statement_stores(statement);
        for (const StoreInto &store : found.stores) {
            if (!defined.contains(store.name)) continue;
            py::tuple key = py::make_tuple(path + py::make_tuple(store.name), store.attribute, py::bool_(store.deeper));
            if (!out.contains(key)) out[key] = py::list();
            py::list(out[key]).append(found.text);
        }
    }
    for (const py::object &cls : classes)
        scan_outside_stores(cls.attr("body"), path + py::make_tuple(cls.attr("name")), out);
}

// The stores of a module text, kept with the text.
py::dict outside_stores(py::handle text) {
    py::dict memo = text_memo(text);
    py::str key("outside stores");
    if (memo.contains(key)) return memo[key];
    py::dict out;
    py::object tree = tree_or_none(text);
    if (!tree.is_none()) scan_outside_stores(tree.attr("body"), py::tuple(), out);
    memo[key] = out;
    return out;
}

bool plain_immutable(py::handle value) {
    PyObject *v = value.ptr();
    return v == Py_None || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) ||
           PyBytes_CheckExact(v) || PyBool_Check(v);
}

// Whether the running holder already has what the new version's has under `name`.
bool holds_the_same(py::handle running, py::handle fresh, py::handle name) {
    py::object mine = own_value(running, name), theirs = own_value(fresh, name);
    if (mine.is(theirs)) return true;
    if (mine.is(absent()) || theirs.is(absent())) return false;
    if (!plain_immutable(mine) || Py_TYPE(mine.ptr()) != Py_TYPE(theirs.ptr())) return false;
    int same = PyObject_RichCompareBool(mine.ptr(), theirs.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

// The actions that give the running class `live` (its node `mine`) the plain
// value the new version's class (node `theirs`) holds under `name`, or take it
// away when the new one has none and the new text no longer sets it
// (`unbound`), made by the nodes a class attribute of that value gets; empty
// when they can't do it.
py::list plain_attribute_actions(py::object mine, py::object theirs, py::handle live, py::handle fresh, py::str name,
                                 bool unbound) {
    py::object Variable = member_class("Variable");
    auto variable = [&](py::object holder, py::object value) -> py::object {
        py::object child = holder.attr("create_child")(py::arg("sym") = name, py::arg("py_obj") = value);
        return !child.is_none() && py::type::of(child).is(Variable) ? child : py::object();
    };
    py::object running = own_value(live, name), fresh_value = own_value(fresh, name);
    bool adds = running.is(absent()), deletes = fresh_value.is(absent());
    if ((!adds && !plain_immutable(running)) || (!deletes && !plain_immutable(fresh_value))) return py::list();
    if (deletes && !unbound) return py::list();  // the new text sets it where its new version did not run
    py::object held = adds ? py::object() : variable(mine, running);
    py::object made = deletes ? py::object() : variable(theirs, fresh_value);
    if ((!adds && !held) || (!deletes && !made)) return py::list();
    // (The new text no longer sets it: it goes, as a module value the text stopped binding.)
    if (deletes) return held.attr("delete_actions")();
    if (adds) return made.attr("add_actions")(py::arg("parent") = mine);
    return held.attr("compare")(made);
}

}  // namespace

py::list outside_store_actions(py::object running, py::object sandbox) {
    py::list out;
    py::object old_text = module_text(running), new_text = module_text(sandbox);
    if (old_text.is_none() || new_text.is_none() || same_texts(old_text, new_text)) return out;
    py::dict before = outside_stores(old_text), after = outside_stores(new_text);
    std::string module = py::str(NodeView(running).fullname());
    py::set keys;
    for (const py::dict *stores : {&before, &after})
        for (auto item : *stores) keys.add(item.first);
    // The node at a definition's path in one tree, or None.
    auto node_at = [](py::object node, py::handle path) -> py::object {
        for (py::handle name : path) {
            if (!has_attr(node, "children")) return py::none();
            py::dict children = NodeView(node).children();
            if (!children.contains(name)) return py::none();
            node = children[name];
        }
        return node;
    };
    for (py::handle key : keys) {
        bool changed = !before.contains(key) || !after.contains(key) ||
                       !py::object(before[key]).equal(after[key]);
        if (!changed) continue;
        py::tuple parts = py::reinterpret_borrow<py::tuple>(key);
        std::string target = module, attribute = py::str(parts[1]);
        for (py::handle name : parts[0]) target += "." + std::string(py::str(name));
        if (!attribute.empty()) target += "." + attribute;
        // A definition that is new or gone is added or deleted with what its module sets on it.
        py::object mine = node_at(running, parts[0]), theirs = node_at(sandbox, parts[0]);
        if (mine.is_none() || theirs.is_none()) continue;
        py::object live = NodeView(mine).py_obj(), fresh = NodeView(theirs).py_obj();
        if (!PyType_Check(live.ptr()) && !PyFunction_Check(live.ptr())) continue;
        if (!truthy(parts[2])) {
            py::str name(attribute);
            if (holds_the_same(live, fresh, name)) continue;
            // A plain value set on a class from outside its body is taken in as
            // a class attribute of that value would be.
            if (PyType_Check(live.ptr()) && PyType_Check(fresh.ptr()) && is_class_node(mine) && is_class_node(theirs) &&
                !is_dunder(attribute)) {
                py::list actions = plain_attribute_actions(mine, theirs, live, fresh, name, !after.contains(key));
                if (py::len(actions)) {
                    extend(out, actions);
                    continue;
                }
            }
        }
        refuse_definition(target);
    }
    return out;
}

}  // namespace trellic::objects

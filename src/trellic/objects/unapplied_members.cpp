// Class members that a save changed and that no node stands for.
//
// The tree compares a class by the members its namespace holds. A class whose
// machinery takes annotated fields out of the namespace (a model class of a
// validation library, keeping `age: int = 0` in its own field table) has no
// node for such a field: an edit of its default produced no action, and the
// save was reported as reloaded while new instances kept the old default. Such
// a change is refused as not reloadable, naming the definition.
#include <string>
#include <vector>

#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/objects/base.h"
#include "trellic/objects/class_members_internal.h"
#include "trellic/objects/internal.h"
#include "trellic/objects/members_internal.h"

namespace trellic::objects {

namespace {

// name -> the dumps of the statements of one scope that bind it (assign it a
// value, define it, import it), for the module's top level (`path` empty) or
// the class at `path` (its names from the top level) in the module text `text`.
py::dict scope_bindings(py::handle text, const std::vector<std::string> &path) {
    py::dict out;
    py::module_ ast = py::module_::import("ast");
    py::object tree;
    try {
        tree = parsed(text);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_SyntaxError) || e.matches(PyExc_ValueError)) return out;
        throw;
    }
    py::object ClassDef = ast.attr("ClassDef"), AnnAssign = ast.attr("AnnAssign"), Assign = ast.attr("Assign"),
               Name = ast.attr("Name"), dump = ast.attr("dump");
    py::object definitions = py::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"), ClassDef);
    py::object imports = py::make_tuple(ast.attr("Import"), ast.attr("ImportFrom"));
    py::object body = tree.attr("body");
    for (const std::string &name : path) {
        py::object found;
        for (py::handle statement : body)
            if (py::isinstance(statement, ClassDef) && py::str(statement.attr("name")).cast<std::string>() == name)
                found = py::reinterpret_borrow<py::object>(statement);
        if (!found) return out;
        body = found.attr("body");
    }
    auto bind = [&](py::handle name, py::handle statement) {
        if (!out.contains(name)) out[name] = py::list();
        py::list(out[name]).append(dump(statement));
    };
    for (py::handle statement : body) {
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
    return out;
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
    if (old_text.is_none() || new_text.is_none() || old_text.equal(new_text)) return;
    std::vector<std::string> path = dotted_parts(self.attr("relative_name"));
    py::dict before = scope_bindings(old_text, path), after = scope_bindings(new_text, path);
    py::dict old_children = self.attr("children"), new_children = new_.attr("children");
    std::string own = py::str(self.attr("fullname"));
    py::set acted;
    for (py::handle action : actions) acted.add(py::str(action.attr("obj").attr("fullname")));
    for (auto item : after) {
        std::string name = py::str(item.first);
        if (is_dunder(name) || !before.contains(item.first)) continue;
        if (py::object(before[item.first]).equal(item.second)) continue;
        if (old_children.contains(item.first) || new_children.contains(item.first)) continue;
        if (acted.contains(py::str(own)) || acted.contains(py::str(own + "." + name))) continue;
        refuse_definition(own + "." + name);
    }
}

bool definition_changed(py::object old, py::object new_) {
    py::object old_text = module_text(old), new_text = module_text(new_);
    if (old_text.is_none() || new_text.is_none()) return false;
    py::object parent = old.attr("parent");
    std::vector<std::string> path;
    if (!parent.is_none() && !parent.is(old.attr("module"))) path = dotted_parts(parent.attr("relative_name"));
    py::object name = old.attr("name");
    py::dict before = scope_bindings(old_text, path), after = scope_bindings(new_text, path);
    py::object mine = before.contains(name) ? py::object(before[name]) : py::object(py::list());
    py::object theirs = after.contains(name) ? py::object(after[name]) : py::object(py::list());
    return !mine.equal(theirs);
}

void refuse_changed_opaque(py::object old, py::object new_) {
    if (py::object(old.attr("py_obj")).is(new_.attr("py_obj"))) return;
    if (definition_changed(old, new_)) refuse_definition(py::str(old.attr("fullname")));
}

}  // namespace trellic::objects

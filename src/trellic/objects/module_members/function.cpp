// `Function`: the node kind of a plain function that a module defines under its
// own name, and the base of every function-like kind (decorated, cached and
// lambda functions here, the methods of classes). A changed function is patched
// in place: the running function object keeps its identity and takes the code,
// the defaults and the keyword defaults of the new version, so every reference
// the program holds calls the new code. Its actions:
//   Update      copies those attributes onto the running function; revert writes
//               back the values it had when the action was built;
//   Add         runs the new definition in the running module;
//   DeepUpdate  replaces the function everywhere it is referenced, when an
//               in-place patch is not enough (the member stopped being a
//               function, its decorators changed, or its type did).
// A function removed from the file cannot be reloaded ("Function deleted").
//
// Every rule reaches the function through `get_function`, the extension point
// through which the decorated kinds hand over the function they wrap.
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trellic/core/record.h"
#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/objects/class_members_internal.h"
#include "trellic/objects/internal.h"
#include "trellic/objects/members_internal.h"
#include "trellic/objects/module_members.h"
#include "trellic/objects/module_members/index.h"
#include "trellic/source/kinds.h"
#include "trellic/source/source_model.h"
#include "trellic/submodules.h"
#include "trellic/utils/code.h"

namespace trellic::objects {

namespace {

struct MemberClasses {
    std::vector<std::pair<std::string, py::object>> by_name;
};

MemberClasses &member_classes() {
    static MemberClasses &classes = immortal<MemberClasses>();
    return classes;
}

// Function's own methods, called directly while a kind keeps them.
struct FunctionMethods {
    OwnMethod get_function{"get_function"}, get_code{"get_code"}, patched_attributes{"patched_attributes"},
        capture_code{"capture_code"}, is_equal{"is_equal"}, is_changed{"is_changed"};
};

FunctionMethods &own() {
    static FunctionMethods &methods = immortal<FunctionMethods>();
    return methods;
}

py::object type_of(py::handle obj) { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))); }

bool equal(py::handle a, py::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object attr_or_null(py::handle obj, PyObject *name) {
    PyObject *value = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), name, &value) < 0) throw py::error_already_set();
    if (!value) return py::object();
    return py::reinterpret_steal<py::object>(value);
}

// The info record of a node's source symbol, or null when the node has none.
py::object source_info(py::handle node) {
    static PyObject *const source_symbol = node_fields::source_symbol.name(), *const info = interned("info");
    py::object symbol = get_attr(node, source_symbol);
    if (symbol.is_none()) return py::object();
    py::object found = attr_or_null(symbol, info);
    if (!found || found.is_none()) return py::object();
    return found;
}

// One entry of a node's source info (the definition's text, its decorators), or
// null when the node has no source symbol or its symbol is not a definition
// (an assignment's info carries no text of its own).
py::object source_entry(py::handle node, PyObject *entry) {
    py::object info = source_info(node);
    if (!info) return py::object();
    py::object value = attr_or_null(info, entry);
    if (!value || value.is_none()) return py::object();
    return value;
}

// The texts of a definition that the comparison reads, straight from the source
// model's C++ record: reading them as attributes of the Python key and Info
// record makes a wrapper of the record and a str of each text, for every function
// of both versions at every save.
enum class Text { source, decorators };

// Reads one text of the node's definition into `out` (left empty when the node
// has no such text) and answers true; answers false when the record is not one
// of the model's block records, whose texts the generic read then gives.
bool read_text(py::handle node, Text which, std::optional<std::string> &out) {
    static PyObject *const source_symbol = node_fields::source_symbol.name();
    out.reset();
    py::object symbol = get_attr(node, source_symbol);
    if (symbol.is_none()) return true;
    const source::SourceSymbol *key = source::key_of(symbol);
    if (!key) return false;
    const source::BaseInfo *info = key->info.get();
    if (!info) return true;  // the key reads as having no info
    const source::BlockInfo *block = dynamic_cast<const source::BlockInfo *>(info);
    if (!block) return false;
    const source::ScopeInfo *scope = dynamic_cast<const source::ScopeInfo *>(block);
    if (which == Text::decorators && !scope) return false;
    try {
        out = which == Text::source ? block->source() : scope->decorators();
    } catch (py::attribute_error &) {
        out.reset();  // a line the record lacks: read as an attribute, it has no such text
    }
    return true;
}

// Whether the two nodes' texts are equal; none when either has no such text.
std::optional<bool> texts_equal(py::handle a, py::handle b, Text which) {
    std::optional<std::string> mine, theirs;
    if (read_text(a, which, mine) && read_text(b, which, theirs)) {
        if (!mine || !theirs) return std::nullopt;
        return *mine == *theirs;
    }
    static PyObject *const source = interned("source"), *const decorators = interned("decorators");
    PyObject *entry = which == Text::source ? source : decorators;
    py::object left = source_entry(a, entry), right = source_entry(b, entry);
    if (!left || !right) return std::nullopt;
    return equal(left, right);
}

long first_line_of(py::handle code) {
    if (!PyCode_Check(code.ptr())) raise_assertion();
    return reinterpret_cast<PyCodeObject *>(code.ptr())->co_firstlineno;
}

py::list patched_attributes(py::handle node) {
    if (own().patched_attributes.in(node)) {
        py::list names;
        for (const char *name : {"__code__", "__defaults__", "__kwdefaults__"}) names.append(name);
        return names;
    }
    return py::reinterpret_borrow<py::object>(node).attr("patched_attributes")();
}

bool is_equal(py::object self, py::object other) {
    if (!is_function_node(other)) raise_assertion();
    static PyObject *const code = interned("__code__");
    if (std::optional<bool> same = texts_equal(self, other, Text::source)) return *same;
    return equal(get_attr(node_function(self), code), get_attr(node_function(other), code));
}

bool is_changed(py::object self, py::object other) {
    if (!is_function_node(other)) raise_assertion();
    if (own().is_equal.in(self)) return !is_equal(self, other);
    return !truthy(self.attr("is_equal")(other));
}

// Whether two objects are of one type, or of two versions of one class (the
// running module's and the new version's class of the same module and name,
// as a class-based decorator defined in the module gives).
bool same_type(py::handle a, py::handle b) {
    PyTypeObject *left = Py_TYPE(a.ptr()), *right = Py_TYPE(b.ptr());
    if (left == right) return true;
    if (!(left->tp_flags & Py_TPFLAGS_HEAPTYPE) || !(right->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    py::handle l(reinterpret_cast<PyObject *>(left)), r(reinterpret_cast<PyObject *>(right));
    for (const char *name : {"__module__", "__qualname__"}) {
        py::object x = py::getattr(l, name, py::none()), y = py::getattr(r, name, py::none());
        if (x.is_none() || y.is_none()) return false;
        if (std::string(py::str(x)) != std::string(py::str(y))) return false;
    }
    return true;
}

// Must the function be replaced wherever it is referenced?
bool deep_update_needed(py::object old, py::object new_) {
    bool old_function = is_function_node(old), new_function = is_function_node(new_);
    if (old_function && !new_function) return true;
    if (!old_function || !new_function) raise_assertion();
    static PyObject *const py_obj = node_fields::py_obj.name();
    std::optional<bool> same = texts_equal(old, new_, Text::decorators);
    if (same && !*same) return true;
    return !same_type(get_attr(old, py_obj), get_attr(new_, py_obj));
}

// Must the running function be patched in place?
bool update_needed(py::object old, py::object new_) {
    static PyObject *const is_changed_name = interned("is_changed");
    if (own().is_changed.in(old) ? is_changed(old, new_) : truthy(call(get_attr(old, is_changed_name), {new_})))
        return true;
    return first_line_of(node_code(old)) != first_line_of(node_code(new_));
}

// Whether the program bound the module-level name to a function of another
// module (`m.f = other.g`): the running function reads another namespace than
// the module's own.
bool holds_function_of_another_module(py::handle self) {
    if (!type_of(self).is(member_class("Function"))) return false;
    py::object live = NodeView(self).py_obj();
    NodeView module = NodeView(self).module();
    if (!PyFunction_Check(live.ptr()) || !NodeView(self).parent().is(module)) return false;
    py::object module_dict = py::getattr(module.py_obj(), "__dict__", py::none());
    return PyDict_Check(module_dict.ptr()) && PyFunction_GET_GLOBALS(live.ptr()) != module_dict.ptr();
}

py::list compare(py::object self, py::object new_) {
    py::object cls = type_of(self);
    py::list out;
    // Patching another module's function would change code whose text did not
    // change, and the running program holds no function of this definition to
    // patch: a changed definition is refused, naming it; an unchanged one keeps
    // the program's binding.
    if (is_function_node(new_) && holds_function_of_another_module(self)) {
        if (!truthy(self.attr("is_changed")(new_))) return out;
        py::dict data;
        data["reason"] = "Changed definition that can't be applied";
        data["definition"] = diagnostics::alias_dotted_name(NodeView(self).fullname());
        diagnostics::raise_internal_error(data);
    }
    static PyObject *const deep_name = interned("DeepUpdate"), *const update_name = interned("Update");
    py::object deep = get_attr(cls, deep_name);
    if (action_needed(deep, self, new_)) {
        out.append(deep(py::arg("obj") = self, py::arg("new") = new_));
        return out;
    }
    py::object update = get_attr(cls, update_name);
    if (!action_needed(update, self, new_)) return out;
    if (!is_function_node(new_)) raise_assertion();
    out.append(update(py::arg("obj") = self, py::arg("new") = new_));
    return out;
}

bool is_plain_value(py::handle value) {
    return value.is_none() || PyBool_Check(value.ptr()) || PyLong_CheckExact(value.ptr()) ||
           PyFloat_CheckExact(value.ptr()) || PyUnicode_CheckExact(value.ptr());
}

// The defaults of the new version (a tuple, or a dictionary of keyword-only
// defaults) with each object that the new version's module binds to a name
// replaced by what the running module binds to that name: a default such as
// `x=MISSING` keeps meaning the running program's sentinel (the names a
// default reads are defined above the function, so this reload's own actions
// on them have run by then). Any other class, function or enumeration member of
// the new version (`color=Color.RED`) becomes the running program's own, so a
// default never brings the new version's copies into the running program.
py::object running_defaults(py::handle value, py::handle source_globals, py::handle target_globals,
                            py::handle live_module) {
    bool is_tuple = PyTuple_Check(value.ptr()), is_dict = PyDict_Check(value.ptr());
    if ((!is_tuple && !is_dict) || source_globals.is(target_globals) || !PyDict_Check(source_globals.ptr()) ||
        !PyDict_Check(target_globals.ptr()))
        return py::reinterpret_borrow<py::object>(value);
    py::dict source = py::reinterpret_borrow<py::dict>(source_globals), target = py::reinterpret_borrow<py::dict>(target_globals);
    auto running = [&](py::handle item) -> py::object {
        if (!is_plain_value(item)) {
            for (auto entry : source)
                if (entry.second.is(item) && target.contains(entry.first)) return target[entry.first];
            if (py::object live = running_version(item, live_module)) return live;
        }
        return py::reinterpret_borrow<py::object>(item);
    };
    if (is_tuple) {
        py::tuple old = py::reinterpret_borrow<py::tuple>(value), out(old.size());
        for (size_t i = 0; i < old.size(); ++i) out[i] = running(old[i]);
        return std::move(out);
    }
    py::dict out;
    for (auto entry : py::reinterpret_borrow<py::dict>(value)) out[entry.first] = running(entry.second);
    return std::move(out);
}

// The free variables of a code object, as a tuple of names.
py::tuple free_names(py::handle code) {
    PyObject *names = PyCode_GetFreevars(reinterpret_cast<PyCodeObject *>(code.ptr()));
    if (!names) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(names);
}

// Whether `code` closes over other variables than the function's code does.
bool other_free_variables(py::handle func, py::handle code) {
    if (!PyFunction_Check(func.ptr()) || !PyCode_Check(code.ptr())) return false;
    return !equal(free_names(PyFunction_GET_CODE(func.ptr())), free_names(code));
}

// The closure that the node's running function needs to run `code`: its own
// cell for each variable that its code closes over too, and for `__class__`
// (a method of a guarded module that starts using `super()` or `__class__`) a
// new cell holding the live class. A method closes over its class only while
// its text uses it. Null when the code needs a cell of another variable that
// the function does not hold.
py::object closure_for(py::handle node, py::handle func, py::handle code) {
    static PyObject *const class_cell = interned("__class__");
    py::tuple wanted = free_names(code);
    if (wanted.empty()) return py::none();
    py::tuple held = free_names(PyFunction_GET_CODE(func.ptr()));
    PyObject *cells = PyFunction_GET_CLOSURE(func.ptr());
    py::tuple out(wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i) {
        PyObject *cell = nullptr;
        for (size_t j = 0; j < held.size() && cells; ++j)
            if (equal(held[j], wanted[i])) cell = PyTuple_GET_ITEM(cells, static_cast<Py_ssize_t>(j));
        if (cell) {
            out[i] = py::reinterpret_borrow<py::object>(cell);
            continue;
        }
        if (!equal(wanted[i], class_cell)) return py::object();
        PyObject *made = PyCell_New(live_class_of(node).ptr());
        if (!made) throw py::error_already_set();
        out[i] = py::reinterpret_steal<py::object>(made);
    }
    return std::move(out);
}

void copy_attributes(py::object self, py::object source, py::object names) {
    static PyObject *const code_name = interned("__code__");
    py::object target = node_function(self);
    for (py::handle name : names) {
        py::object value = attr_or_null(source, name.ptr());
        if (!value) continue;
        if (equal(name, code_name) && other_free_variables(target, value)) {
            // Code that needs a cell the function cannot be given is refused by
            // the interpreter's own assignment below.
            if (py::object closure = closure_for(self, target, value)) {
                utils::set_code_and_closure(target, value, closure);
                continue;
            }
        }
        if (PyObject_SetAttr(target.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
}

// The closure of a function, or None.
py::object closure_of(py::handle func) {
    PyObject *cells = PyFunction_Check(func.ptr()) ? PyFunction_GET_CLOSURE(func.ptr()) : nullptr;
    return py::reinterpret_borrow<py::object>(cells ? cells : Py_None);
}

bool matches(py::object self, py::object sym, py::object py_obj) {
    py::object kind = type_of(self);
    NodeView parent = NodeView(self).parent();
    if (!kind_is_candidate(kind, sym, py_obj, parent)) return false;
    py::object made = kind_create(kind, sym, py_obj, parent);
    if (!is_function_node(made)) return false;
    return node_function(made).is(node_function(self));
}

py::object find_by_code(py::handle container, py::handle code) {
    static PyObject *const children = node_fields::children.name(), *const captured = interned("captured_code");
    py::object found = get_attr(container, children);
    std::vector<py::object> nodes;
    for (py::handle child : py::list(found.attr("values")())) nodes.push_back(py::reinterpret_borrow<py::object>(child));
    for (const py::object &child : nodes) {
        if (!is_function_node(child)) continue;
        py::object recorded = attr_or_null(child, captured);
        if (recorded && recorded.is(code)) return child;
    }
    py::object Container = base_class("Container");
    for (const py::object &child : nodes) {
        if (!is_instance(child, Container)) continue;
        py::object deeper = find_by_code(child, code);
        if (!deeper.is_none()) return deeper;
    }
    return py::none();
}

// Re-points the node at the running function of its function's name (what an
// alias of it must hold): the function of that name visible from the container.
// When the running program has no function node of that name, the new version
// is what the running program gets: a member that was another kind of value
// keeps the new function, and a function that this reload has just defined in
// the container (its `Add` ran first) is taken from there.
void relink_function(py::object self, py::object container) {
    py::object name = node_function(self).attr("__name__");
    py::object node = container.attr("resolve_name")(name);
    if (!node.is_none()) {
        if (is_function_node(node)) NodeView(self).set_py_obj(NodeView(node).py_obj());
        return;
    }
    py::object defined = py::getattr(NodeView(container).py_obj(), name, py::none());
    py::object own = NodeView(self).py_obj();
    if (!defined.is_none() && Py_TYPE(defined.ptr()) == Py_TYPE(own.ptr())) NodeView(self).set_py_obj(defined);
}

// Runs a definition's text in the running module: with `locals` none it binds
// the name there; with a scratch dictionary it binds it in the scratch only.
void run_definition(py::handle info, py::handle module, py::handle locals) {
    py::object globals = NodeView(module).py_obj().attr("__dict__");
    py::object code = utils::compile_untraced(placed_block(info, globals), py::str(module.attr("path")), py::str("exec"));
    diagnostics::guard_user_code([&] { utils::exec_untraced(code, globals, locals); });
}

void add_definition(py::object self) {
    run_definition(ActionView(self).obj().source_symbol().attr("info"), ActionView(self).parent().module(),
                   py::none());
}

// What replaces a module-level function everywhere. The new version's object
// belongs to the sandbox: its functions read the sandbox's globals, so the
// program would keep reading values that later reloads never touch. A new
// version defined by `def` is therefore defined again, decorators and all, in
// the running module's namespace (bound in a scratch namespace, so the module
// itself changes only through the replacement). Anything else (a value, a
// class, a method) is the new version's object.
py::object replacement(py::object self) {
    NodeView obj = ActionView(self).obj();
    NodeView new_ = ActionView(self).new_();
    if (!is_function_node(new_) || !truthy(obj.attr("is_module_level")())) return new_.py_obj();
    py::object symbol = new_.source_symbol();
    py::handle key = function_key_class();
    if (!is_instance(symbol, key)) return new_.py_obj();
    py::dict scratch;
    run_definition(symbol.attr("info"), obj.module(), scratch);
    py::object name = new_.name();
    if (!scratch.contains(name)) return new_.py_obj();
    return scratch[name];
}

void declare_actions(Kind &function) {
    py::object any = core::any_type();

    function.action("Update")
        .field("saved_values", any, core::unset_field())
        .field("saved_closure", any, core::late_field(py::none()))
        .def("__post_init__",
             [](py::object self) {
                 NodeView obj = ActionView(self).obj();
                 py::object running = node_function(obj);
                 py::dict saved;
                 for (py::handle name : patched_attributes(obj)) saved[name] = running.attr(name);
                 self.attr("saved_values") = saved;
                 self.attr("saved_closure") = closure_of(running);
             })
        .def("execute",
             [](py::object self, py::object done) {
                 journal(self, done);
                 NodeView obj = ActionView(self).obj();
                 obj.attr("copy_attributes")(node_function(ActionView(self).new_()), patched_attributes(obj));
                 point_defaults_at_running_objects(node_function(obj), ActionView(self).new_().module(),
                                                   obj.module());
                 obj.attr("refresh_wrapper")();
             },
             py::arg("done"))
        .def("revert",
             [](py::object self) {
                 static PyObject *const code_name = interned("__code__");
                 NodeView obj = ActionView(self).obj();
                 py::object running = node_function(obj);
                 py::dict saved = self.attr("saved_values");
                 py::object closure = self.attr("saved_closure");
                 for (auto item : saved) {
                     // Code that closes over other variables than the running
                     // code goes back with the closure it ran with.
                     if (equal(item.first, code_name) && other_free_variables(running, item.second)) {
                         utils::set_code_and_closure(running, item.second, closure);
                         continue;
                     }
                     if (PyObject_SetAttr(running.ptr(), item.first.ptr(), item.second.ptr()) < 0)
                         throw py::error_already_set();
                 }
                 obj.attr("refresh_wrapper")();
             })
        .def_classmethod("is_needed", [](py::object, py::object old, py::object new_) { return update_needed(old, new_); },
                         py::arg("cls"), py::arg("old"), py::arg("new"));

    function.action("Add").def(
        "execute",
        [](py::object self, py::object done) {
            journal(self, done);
            apply_change(self, [&] { add_definition(self); });
        },
        py::arg("done"));

    function.action("DeepUpdate")
        .def("execute",
             [](py::object self, py::object done) {
                 journal(self, done);
                 self.attr("patch_referrers")(ActionView(self).obj().py_obj(), replacement(self));
             },
             py::arg("done"))
        .def_classmethod("is_needed",
                         [](py::object, py::object old, py::object new_) { return deep_update_needed(old, new_); },
                         py::arg("cls"), py::arg("old"), py::arg("new"));
}

}  // namespace

bool function_deep_update_needed(py::object old, py::object new_) { return deep_update_needed(std::move(old), std::move(new_)); }

py::object running_defaults_of(py::handle function, const char *which, py::handle new_module,
                               py::handle running_module) {
    py::object value = function.attr(which);
    py::object source_ns = node_fields::py_obj.get_or(new_module, py::none());
    py::object target_ns = node_fields::py_obj.get_or(running_module, py::none());
    if (source_ns.is_none() || target_ns.is_none() || source_ns.is(target_ns)) return value;
    return running_defaults(value, py::getattr(source_ns, "__dict__", py::none()),
                            py::getattr(target_ns, "__dict__", py::none()), target_ns);
}

void point_defaults_at_running_objects(py::handle function, py::handle new_module, py::handle running_module) {
    if (!PyFunction_Check(function.ptr())) return;
    for (const char *name : {"__defaults__", "__kwdefaults__"}) {
        py::object value = function.attr(name);
        py::object mapped = running_defaults_of(function, name, new_module, running_module);
        if (!mapped.is(value)) function.attr(name) = mapped;
    }
}

void publish_member_class(const char *name, py::handle cls) {
    for (auto &entry : member_classes().by_name) {
        if (entry.first == name) {
            entry.second = py::reinterpret_borrow<py::object>(cls);
            return;
        }
    }
    member_classes().by_name.emplace_back(name, py::reinterpret_borrow<py::object>(cls));
}

py::object member_class(const char *name) {
    for (const auto &entry : member_classes().by_name)
        if (std::strcmp(entry.first.c_str(), name) == 0) return entry.second;  // (asked per member)
    return trellic::import("objects.module_members").attr(name);
}

py::dict member_record_options() {
    py::dict options = record_options();
    options["eq"] = false;
    return options;
}

py::object module_kind() { return trellic::import("objects.modules").attr("Module"); }

py::list member_kinds(std::initializer_list<const char *> names) {
    py::list out;
    for (const char *name : names) out.append(member_class(name));
    return out;
}

py::object str_of(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    PyObject *text = PyObject_Str(value.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

py::object public_twin(py::handle node, const char *record) {
    return py::reinterpret_borrow<py::object>(node).attr("public_kwargs")(public_class(record));
}

void relink(py::handle node, py::handle container) {
    static PyObject *const name = interned("relink");
    call(get_attr(node, name), {container});
}

bool is_function_node(py::handle node) { return is_instance(node, member_class("Function")); }

py::object node_function(py::handle node) {
    static PyObject *const py_obj = node_fields::py_obj.name(), *const get_function = interned("get_function");
    if (own().get_function.in(node)) return get_attr(node, py_obj);
    return call(get_attr(node, get_function), {});
}

py::object node_code(py::handle node) {
    static PyObject *const code = interned("__code__"), *const get_code = interned("get_code");
    if (own().get_code.in(node)) return get_attr(node_function(node), code);
    return call(get_attr(node, get_code), {});
}

void define_functions(py::module_ &m) {
    py::object any = core::any_type();

    Kind function(m, "Function", {base_class("SourcedContainer")});
    const ClassRef &cls = function.ref();
    declare_actions(function);
    function.type_name("Function")
        .weight(py::int_(10))
        .parent_kinds([] { return kinds_list({module_kind()}); })
        .is_candidate([](py::handle, py::handle, py::handle py_obj, py::handle) {
            return PyFunction_Check(py_obj.ptr()) != 0;
        });
    function.node()
        .field("captured_code", any, core::unset_field())
        .def("__post_init__",
             [cls](py::object self) {
                 super_attr(cls, self, "__post_init__")();
                 if (own().capture_code.in(self)) self.attr("captured_code") = node_code(self);
                 else self.attr("capture_code")();
             })
        .def("capture_code", [](py::object self) { self.attr("captured_code") = node_code(self); })
        .def("copy_attributes", &copy_attributes, py::arg("source"), py::arg("names"))
        .def("patched_attributes",
             [](py::object) {
                 py::list names;
                 for (const char *name : {"__code__", "__defaults__", "__kwdefaults__"}) names.append(name);
                 return names;
             })
        .def("function_id", [](py::object self) { return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(node_function(self).ptr())); })
        .def("matches", &matches, py::arg("sym"), py::arg("py_obj"))
        .def_classmethod("find_by_code", [](py::object, py::object container, py::object code) { return find_by_code(container, code); },
                         py::arg("cls"), py::arg("container"), py::arg("code"))
        .def("compare", &compare, py::arg("new"))
        .def("delete_actions",
             [](py::object self) -> py::list {
                 py::dict data;
                 data["reason"] = "Function deleted";
                 data["function"] = NodeView(self).fullname();
                 diagnostics::raise_internal_error(data);
             })
        .def("is_equal", &is_equal, py::arg("other"))
        .def("is_changed", &is_changed, py::arg("other"))
        .def("relink", &relink_function, py::arg("container"))
        .def("is_module_level", [](py::object self) { return trellic::equal(NodeView(self).parent(), NodeView(self).module()); })
        .def("get_function", [](py::object self) { return NodeView(self).py_obj(); })
        .def("get_code", [](py::object self) { return node_function(self).attr("__code__"); })
        .def("parameter_names",
             [](py::object self) {
                 py::object signature = py::module_::import("inspect").attr("signature")(node_function(self));
                 return py::list(signature.attr("parameters"));
             })
        .def("first_line", [](py::object self) { return first_line_of(node_code(self)); })
        // Called after the function was patched and after the patch was undone:
        // kinds whose live object keeps state computed by the function drop it.
        .def("refresh_wrapper", [](py::object) {})
        .def("to_public", [](py::object self) { return public_twin(self, "Function"); });
    py::object Function = function.build(member_record_options());
    own().get_function.set(Function);
    own().get_code.set(Function);
    own().patched_attributes.set(Function);
    own().capture_code.set(Function);
    own().is_equal.set(Function);
    own().is_changed.set(Function);
    own_compare(Function, &compare);
    own_need_rule(Function.attr("Update"), &update_needed);
    own_need_rule(Function.attr("DeepUpdate"), &deep_update_needed);
    publish_member_class("Function", Function);
}

// The text that runs a definition (a function, a class, a member) outside its
// file: the definition's own lines, placed at its line in the file so that line
// numbers and tracebacks are the file's. A definition nested in an `if` or `try`
// comes indented and runs under an `if True:` on the line above. The module's
// `from __future__` imports (they bind their feature in its globals) hold for the
// text too; they go on a line above it.
py::str placed_block(py::handle info, py::handle globals) {
    std::string text = py::str(info.attr("source"));
    py::object lineno = py::getattr(info, "lineno", py::none());
    long line = PyLong_Check(lineno.ptr()) ? PyLong_AsLong(lineno.ptr()) : 1;
    bool indented = !text.empty() && (text[0] == ' ' || text[0] == '\t');
    std::string prefix;
    if (indented) {
        prefix.assign(line > 2 ? static_cast<size_t>(line - 2) : 0, '\n');
        prefix += "if True:\n";
    } else if (line > 1) {
        prefix.assign(static_cast<size_t>(line - 1), '\n');
    }
    std::string features;
    py::object future = py::module_::import("__future__");
    for (py::handle name : future.attr("all_feature_names")) {
        PyObject *bound = PyDict_GetItemWithError(globals.ptr(), name.ptr());
        if (!bound) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (bound != py::object(future.attr(name)).ptr()) continue;
        features += (features.empty() ? "from __future__ import " : ", ") + std::string(py::str(name));
    }
    if (!features.empty() && !prefix.empty() && prefix[0] == '\n') prefix = features + prefix;
    return py::str(prefix + text);
}

}  // namespace trellic::objects

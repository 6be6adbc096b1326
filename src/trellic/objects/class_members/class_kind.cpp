// `Class`: the node kind of a class that a user module defines, at module level
// or in the body of another class. Its children are the members that the class's
// own text declares, in source order (inherited members and attributes set at
// run time are left out). Two versions compare member by member, provided the
// class keeps the names of its method resolution order ("Changed base class"
// otherwise); a module-level class that leaves the file cannot be reloaded
// ("Class Deleted"). A new class is made by running its own text in the live
// module, so that its bases, decorators and defaults are the running program's.
//
// This file also holds what the class-member kinds share: the registry of their
// classes, the own-namespace snapshots that let every action put back exactly
// what it replaced, the placing of a block's text at its line, and the
// re-qualification of a class made outside the class that encloses it.
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "trellic/core/record.h"
#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/objects/class_members/index.h"
#include "trellic/objects/class_members_internal.h"
#include "trellic/objects/internal.h"
#include "trellic/objects/members_internal.h"
#include "trellic/objects/module_members.h"
#include "trellic/source/source_model.h"
#include "trellic/submodules.h"
#include "trellic/utils/code.h"

namespace trellic::objects {

namespace {

ClassTable &class_kinds() {
    static ClassTable &kinds = immortal<ClassTable>("objects.class_members");
    return kinds;
}

bool texts_equal(py::handle a, py::handle b) {
    int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

// The namespace dictionary of a class or module, or null.
PyObject *namespace_of(py::handle holder, py::object &keep) {
    if (PyType_Check(holder.ptr())) return reinterpret_cast<PyTypeObject *>(holder.ptr())->tp_dict;
    PyObject *dict = PyObject_GetAttrString(holder.ptr(), "__dict__");
    if (!dict) {
        clear_ordinary_error();
        return nullptr;
    }
    keep = py::reinterpret_steal<py::object>(dict);
    return PyDict_Check(dict) ? dict : nullptr;
}

py::object qualname_of(py::handle obj) {
    PyObject *name = PyObject_GetAttrString(obj.ptr(), "__qualname__");
    if (!name) {
        clear_ordinary_error();
        return py::object();
    }
    py::object text = py::reinterpret_steal<py::object>(name);
    return PyUnicode_Check(text.ptr()) ? text : py::object();
}

// Renames `obj` (its `__qualname__`) when that name lies under `old`.
bool rename(py::handle obj, const std::string &old, const std::string &fresh) {
    py::object name = qualname_of(obj);
    if (!name) return false;
    std::string text = py::str(name);
    if (text != old && text.rfind(old + ".", 0) != 0) return false;
    py::str renamed(fresh + text.substr(old.size()));
    if (PyObject_SetAttrString(obj.ptr(), "__qualname__", renamed.ptr()) < 0) PyErr_Clear();
    return true;
}

void requalify_value(py::handle value, const std::string &old, const std::string &fresh,
                     std::unordered_set<PyObject *> &seen);

void requalify_function(py::handle func, const std::string &old, const std::string &fresh,
                        std::unordered_set<PyObject *> &seen) {
    if (!seen.insert(func.ptr()).second) return;
    rename(func, old, fresh);
    if (PyObject *wrapped = PyObject_GetAttrString(func.ptr(), "__wrapped__")) {
        py::object inner = py::reinterpret_steal<py::object>(wrapped);
        requalify_value(inner, old, fresh, seen);
    } else {
        clear_ordinary_error();
    }
    if (PyFunction_Check(func.ptr())) {
        py::object inner = closure_unwrap(func);
        if (!inner.is(func)) requalify_function(inner, old, fresh, seen);
    }
}

void requalify_value(py::handle value, const std::string &old, const std::string &fresh,
                     std::unordered_set<PyObject *> &seen) {
    PyObject *raw = value.ptr();
    if (PyType_Check(raw)) {
        if (!seen.insert(raw).second) return;
        if (!rename(value, old, fresh)) return;  // a class made elsewhere, only referred to here
        PyObject *dict = reinterpret_cast<PyTypeObject *>(raw)->tp_dict;
        py::list values = py::reinterpret_steal<py::list>(PyDict_Values(dict));
        for (py::handle item : values) requalify_value(item, old, fresh, seen);
        return;
    }
    if (PyFunction_Check(raw)) {
        requalify_function(value, old, fresh, seen);
        return;
    }
    if (PyObject_TypeCheck(raw, &PyClassMethod_Type) || PyObject_TypeCheck(raw, &PyStaticMethod_Type)) {
        if (!seen.insert(raw).second) return;
        rename(value, old, fresh);
        requalify_value(value.attr("__func__"), old, fresh, seen);
        return;
    }
    if (PyObject_TypeCheck(raw, &PyProperty_Type)) {
        if (!seen.insert(raw).second) return;
        for (const char *slot : {"fget", "fset", "fdel"}) requalify_value(value.attr(slot), old, fresh, seen);
        return;
    }
    if (PyCallable_Check(raw) && qualname_of(value)) requalify_function(value, old, fresh, seen);  // cache wrappers
}

// The functions of a class's own namespace that close over its class cell, and
// the objects they are reached through.
void collect_functions(py::handle value, std::vector<py::object> &out, std::unordered_set<PyObject *> &seen) {
    PyObject *raw = value.ptr();
    if (!seen.insert(raw).second) return;
    if (PyFunction_Check(raw)) {
        out.push_back(py::reinterpret_borrow<py::object>(value));
        py::object inner = closure_unwrap(value);
        if (!inner.is(value)) collect_functions(inner, out, seen);
    } else if (PyObject_TypeCheck(raw, &PyClassMethod_Type) || PyObject_TypeCheck(raw, &PyStaticMethod_Type)) {
        collect_functions(value.attr("__func__"), out, seen);
        return;
    } else if (PyObject_TypeCheck(raw, &PyProperty_Type)) {
        for (const char *slot : {"fget", "fset", "fdel"}) collect_functions(value.attr(slot), out, seen);
        return;
    }
    if (PyType_Check(raw)) return;
    if (PyObject *wrapped = PyObject_GetAttrString(raw, "__wrapped__")) {
        py::object inner = py::reinterpret_steal<py::object>(wrapped);
        collect_functions(inner, out, seen);
    } else {
        clear_ordinary_error();
    }
}

py::object mro_names(py::handle cls) {
    py::list names;
    for (py::handle base : py::reinterpret_borrow<py::object>(cls).attr("__mro__")) names.append(base.attr("__name__"));
    return names;
}

// Is the member left out of the class node's children? (`include_member`,
// which reads the name only.)
bool leaves_out(py::object self, py::object sym, py::object) {
    py::object text = str_of(sym);
    if (texts_equal(text, py::str("__all__"))) return false;
    py::object symbol = NodeView(self).source_symbol();
    if (symbol.is_none()) return true;
    std::shared_ptr<const source::SourceSymbol> key;
    if (look_up_key(symbol, text, key)) return !key || key->is_foreign();
    py::object found = symbol.attr("lookup")(text);
    if (found.is_none() || !truthy(found)) return true;
    return truthy(found.attr("is_foreign")());
}

// The fields of a named tuple class (`_fields` and `_field_defaults`, what its
// generated constructor and layout are made from), or a null object for another class.
py::object named_tuple_fields(py::handle cls) {
    if (!PyType_Check(cls.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls.ptr()), &PyTuple_Type))
        return py::object();
    py::object fields = py::getattr(cls, "_fields", py::none()), defaults = py::getattr(cls, "_field_defaults", py::none());
    if (!PyTuple_Check(fields.ptr()) || !PyDict_Check(defaults.ptr())) return py::object();
    return py::make_tuple(fields, defaults);
}

bool same_named_tuple_fields(py::handle old_cls, py::handle new_cls) {
    py::object mine = named_tuple_fields(old_cls), theirs = named_tuple_fields(new_cls);
    if (!mine || !theirs) return true;
    int same = PyObject_RichCompareBool(mine.ptr(), theirs.ptr(), Py_EQ);
    if (same < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return same == 1;
}

// The slot names a class's own `__slots__` declares (a text, a sequence of
// texts or a mapping of them), or a null object when it declares none, or
// declares them in a form that cannot be read again (an iterator).
py::object own_slots(py::handle cls) {
    PyObject *slots = PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict, "__slots__");
    if (!slots) return py::object();
    if (PyUnicode_Check(slots)) return py::make_tuple(py::reinterpret_borrow<py::object>(slots));
    if (PyTuple_Check(slots) || PyList_Check(slots) || PyDict_Check(slots))
        return py::tuple(py::reinterpret_borrow<py::object>(slots));
    return py::object();
}

// A class's slots are its instances' layout, made once with the class.
bool same_slots(py::handle old_cls, py::handle new_cls) {
    if (!PyType_Check(old_cls.ptr()) || !PyType_Check(new_cls.ptr())) return true;
    py::object mine = own_slots(old_cls), theirs = own_slots(new_cls);
    if (!mine && !theirs) return true;
    if (!mine || !theirs) return false;
    return mine.equal(theirs);
}

void refuse_class_change(py::object self, const char *reason) {
    py::dict data;
    data["reason"] = reason;
    data["class"] = diagnostics::alias_dotted_name(NodeView(self).fullname());
    diagnostics::raise_internal_error(data);
}

// The attribute `name` of `cls` (its own) when a mapping layer made it for that
// class object: an ORM's instrumented attribute names its class in `class_`, a
// model field's descriptor in `field.model`. Such an attribute, its table
// column and its mapper entry are made once, with the class: another version's
// works for no other class, and the running one cannot be dropped.
bool mapped_for_class(py::handle cls, py::handle name) {
    py::object value = own_value(cls, name);
    if (value.is(absent()) || PyType_Check(value.ptr()) || PyFunction_Check(value.ptr())) return false;
    auto read = [](py::handle obj, const char *attr) -> py::object {
        PyObject *found = PyObject_GetAttrString(obj.ptr(), attr);
        if (!found) {
            clear_ordinary_error();
            return py::none();
        }
        return py::reinterpret_steal<py::object>(found);
    };
    if (read(value, "class_").is(cls)) return true;
    py::object field = read(value, "field");
    return !field.is_none() && read(field, "model").is(cls);
}

// A save that adds, removes or changes a mapped attribute of a class: the
// running class's mapping cannot follow it.
void refuse_mapped_changes(py::object self, py::object new_, py::list actions) {
    py::object live = NodeView(self).py_obj(), fresh = NodeView(new_).py_obj();
    if (!PyType_Check(live.ptr()) || !PyType_Check(fresh.ptr())) return;
    for (py::handle action : actions) {
        if (!has_attr(action, "obj")) continue;
        NodeView node = ActionView(action).obj();
        if (!has_attr(node, "parent")) continue;
        py::object parent = node.parent();
        if (!parent.is(self) && !parent.is(new_)) continue;
        py::object name = node.name();
        if (!PyUnicode_Check(name.ptr())) continue;
        if (mapped_for_class(live, name) || mapped_for_class(fresh, name)) {
            py::dict data;
            data["reason"] = "Changed mapped attribute";
            data["member"] = diagnostics::alias_dotted_name(node.fullname());
            diagnostics::raise_internal_error(data);
        }
    }
}

py::list compare(const ClassRef &cls, py::object self, py::object new_) {
    if (!is_class_node(new_)) return kind_change_actions(self, new_);
    if (!mro_names(NodeView(self).py_obj()).equal(mro_names(NodeView(new_).py_obj())))
        refuse_class_change(self, "Changed base class");
    // A named tuple's fields and their defaults are built into its constructor
    // and its instances: they cannot change in the running class.
    if (!same_named_tuple_fields(NodeView(self).py_obj(), NodeView(new_).py_obj()))
        refuse_class_change(self, "Changed fields of named tuple");
    // Nor can the slots of a class, which lay out its instances.
    if (!same_slots(NodeView(self).py_obj(), NodeView(new_).py_obj()))
        refuse_class_change(self, "Changed slots of class");
    py::list out = super_attr(cls, self, "compare")(new_);
    refuse_mapped_changes(self, new_, out);
    refuse_unapplied_members(self, new_, out);
    return out;
}

py::list add_actions(py::object self, py::object parent) {
    py::list out;
    out.append(py::type::of(self).attr("Add")(py::arg("parent") = parent, py::arg("obj") = self));
    extend(out, self.attr("find_uses")());
    return out;
}

py::list delete_actions(const ClassRef &cls, py::object self) {
    if (is_instance(NodeView(self).parent(), module_kind())) {
        py::dict data;
        data["reason"] = "Class Deleted";
        data["class"] = diagnostics::alias_dotted_name(NodeView(self).fullname());
        diagnostics::raise_internal_error(data, /*dict_as_text=*/true);
    }
    return super_attr(cls, self, "delete_actions")();
}

// The live class of this name, taken when the container holds this very member
// (the node at this node's place): a class met under the same name elsewhere in
// the tree is another class.
void relink(py::object self, py::object container) {
    py::object name = NodeView(self).py_obj().attr("__name__");
    py::object found = container.attr("resolve_name")(name);
    if (found.is_none() || !is_instance(found, base_class("BaseObject"))) return;
    if (!texts_equal(NodeView(found).fullname(), NodeView(self).fullname())) return;
    NodeView(self).set_py_obj(NodeView(found).py_obj());
}

// `Class.Add`: runs the new class's text in the live module (in a copy of the
// enclosing live class's namespace for a nested class) and binds the class made.
void add_class(py::object self, py::object done) {
    journal(self, done);
    NodeView parent = ActionView(self).parent();
    NodeView obj = ActionView(self).obj();
    py::object module = parent.module();
    py::object name = obj.name();
    py::object holder = parent.py_obj();
    bool nested = is_class_node(parent);
    ActionView(self).set_replaced(own_value(holder, name));

    py::object globals = NodeView(module).py_obj().attr("__dict__");
    py::object code = guarded_class_code(obj.source_symbol(), globals, str_of(module.attr("path")));
    if (nested) {
        py::dict scope = py::reinterpret_steal<py::dict>(PyDict_Copy(reinterpret_cast<PyTypeObject *>(holder.ptr())->tp_dict));
        if (!scope) throw py::error_already_set();
        diagnostics::guard_user_code([&] { utils::exec_untraced(code, globals, scope); });
        py::object made = scope[name];
        py::object outer = qualname_of(holder);
        if (outer && PyType_Check(made.ptr())) requalify(made, py::str(std::string(py::str(outer)) + "." + std::string(py::str(name))));
        obj.set_py_obj(made);
        parent.attr("set_member")(obj);
    } else {
        diagnostics::guard_user_code([&] { utils::exec_untraced(code, globals, py::none()); });
        obj.set_py_obj(py::reinterpret_borrow<py::dict>(globals)[name]);
    }
}

void revert_add(py::object self) {
    if (!ActionView(self).has_replaced()) return;  // failed before it changed anything
    restore_own_value(ActionView(self).parent().py_obj(), ActionView(self).obj().name(), ActionView(self).replaced());
}

}  // namespace

void publish_class_kind(const char *name, py::handle cls) { class_kinds().publish(name, cls); }

py::object class_kind(const char *name) { return class_kinds().get(name); }

bool is_class_node(py::handle node) { return is_instance(node, class_kind("Class")); }

py::object live_class_of(py::handle node) {
    py::object at = py::reinterpret_borrow<py::object>(node);
    while (!at.is_none()) {
        if (is_class_node(at)) return NodeView(at).py_obj();
        at = NodeView(at).parent();
    }
    raise_assertion();
}

py::object absent() {
    static PyObject *marker = py::object(py::module_::import("dataclasses").attr("MISSING")).release().ptr();
    return py::reinterpret_borrow<py::object>(marker);
}

py::object own_value(py::handle holder, py::handle name) {
    py::object keep;
    PyObject *dict = namespace_of(holder, keep);
    if (!dict) return absent();
    PyObject *value = PyDict_GetItemWithError(dict, name.ptr());
    if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return absent();
    }
    return py::reinterpret_borrow<py::object>(value);
}

void restore_own_value(py::handle holder, py::handle name, py::handle saved) {
    if (saved.is(absent())) {
        if (own_value(holder, name).is(absent())) return;
        if (PyObject_DelAttr(holder.ptr(), name.ptr()) < 0) throw py::error_already_set();
        return;
    }
    if (own_value(holder, name).is(saved)) return;
    if (PyObject_SetAttr(holder.ptr(), name.ptr(), saved.ptr()) < 0) throw py::error_already_set();
}

void requalify(py::handle cls, py::handle qualname) {
    py::object current = qualname_of(cls);
    if (!current || texts_equal(current, qualname)) return;
    std::unordered_set<PyObject *> seen;
    requalify_value(cls, py::str(current), py::str(qualname), seen);
}

void point_class_cell(py::handle fresh_class, py::handle live_class) {
    if (!PyType_Check(fresh_class.ptr())) return;
    std::vector<py::object> functions;
    std::unordered_set<PyObject *> seen;
    PyObject *dict = reinterpret_cast<PyTypeObject *>(fresh_class.ptr())->tp_dict;
    py::list values = py::reinterpret_steal<py::list>(PyDict_Values(dict));
    for (py::handle value : values) collect_functions(value, functions, seen);
    static PyObject *const class_name = interned("__class__");
    for (const py::object &func : functions) {
        PyObject *closure = PyFunction_GET_CLOSURE(func.ptr());
        if (!closure) continue;
        py::object freevars = py::reinterpret_borrow<py::object>(func).attr("__code__").attr("co_freevars");
        Py_ssize_t index = 0;
        for (py::handle var : freevars) {
            if (var.ptr() == class_name || texts_equal(var, class_name)) {
                PyObject *cell = PyTuple_GET_ITEM(closure, index);
                if (PyCell_Check(cell) && PyCell_GET(cell) == fresh_class.ptr()) PyCell_Set(cell, live_class.ptr());
                break;
            }
            ++index;
        }
    }
}

void define_class(py::module_ &m) {
    py::object any = core::any_type();
    Kind kind(m, "Class", {base_class("SymbolicContainer")});
    const ClassRef &cls = kind.ref();
    kind.type_name("Class")
        .weight(py::int_(30))
        .parent_kinds([] { return kinds_list({class_kind("Class"), module_kind()}); })
        .is_candidate([](py::handle, py::handle sym, py::handle py_obj, py::handle) {
            if (!PyType_Check(py_obj.ptr())) return false;
            return texts_equal(str_of(sym), py_obj.attr("__name__"));
        });
    kind.node()
        .def("include_member", &leaves_out, py::arg("sym"), py::arg("py_obj"))
        .def("compare", [cls](py::object self, py::object new_) { return compare(cls, self, new_); }, py::arg("new"))
        .def("add_actions", [](py::object self, py::object parent) { return add_actions(self, parent); }, py::arg("parent"))
        .def("delete_actions", [cls](py::object self) { return delete_actions(cls, self); })
        .def("to_public", [](py::object self) { return public_twin(self, "Class"); })
        .def("relink", [](py::object self, py::object container) { relink(self, container); }, py::arg("container"));
    kind.action("Add")
        .field("replaced", any, core::unset_field())
        .def("__repr__",
             [](py::object self) { return py::str("Add " + std::string(py::repr(ActionView(self).obj()))); })
        .def("execute", &add_class, py::arg("done"))
        .def("revert", &revert_add);
    py::object Class = kind.build(member_record_options());
    own_filter(Class, &leaves_out);
    publish_class_kind("Class", Class);
}

void define_class_member_exports(py::module_ &m) {
    py::list all;
    for (const char *name : {"Property", "PropertyGet", "PropertySet", "PropertyDel", "Class", "DataClass", "Method",
                             "DecoratedMethod", "CachedMethod", "ClassMethod", "DecoratedClassMethod",
                             "CachedClassMethod", "StaticMethod", "Enum", "EnumAttr", "LambdaMethod",
                             "DecoratedStaticMethod", "CachedStaticMethod", "DecoratedMethodObject"})
        all.append(name);
    m.attr("__all__") = all;
}

}  // namespace trellic::objects

// `Object`, the node kind every registered kind derives from: the member's name
// and container, the default comparison of an old and a new version, the
// builders of add, update and delete actions, the re-attachment of a live
// object to the running program; and `Foreigner`, the kind of a module-level
// name that the module's own source does not define.
#include "trellic/core/record.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/objects/base/index.h"
#include "trellic/objects/internal.h"
#include "trellic/source/source_model.h"
#include "trellic/submodules.h"

namespace trellic::objects {

namespace {

// Object's own methods, called directly while a kind keeps them.
struct ObjectMethods {
    OwnMethod values_equal{"values_equal"}, update_actions{"update_actions"}, find_uses{"find_uses"},
        compare{"compare"};
};

ObjectMethods &own() {
    static ObjectMethods &methods = immortal<ObjectMethods>();
    return methods;
}

bool matches_error(py::error_already_set &e, PyObject *type) { return e.matches(type); }

py::object getstate(py::object self) {
    py::dict state = py::dict(self.attr("__dict__"));
    for (const char *key : {"py_obj", "sym", "mod", "par", "_abc_cache", "_abc_negative_cache",
                            "_abc_negative_cache_version", "_abc_registry"})
        state[key] = py::none();
    return state;
}

void setstate(py::object self, py::object state) { py::setattr(self, "__dict__", state); }

// The running module's own version of a class or function that the new version
// of the module defined (the new version's object under the same qualified
// name, of the same module), or a null object when the running module has none.
py::object live_counterpart_in(py::handle value, py::handle live_module) {
    py::object live = py::reinterpret_borrow<py::object>(live_module);
    py::object qualname = py::getattr(value, "__qualname__", py::none());
    py::object owner = py::getattr(value, "__module__", py::none());
    if (!PyUnicode_Check(qualname.ptr()) || owner.is_none()) return py::object();
    for (py::handle part : qualname.attr("split")(".")) {
        PyObject *next = PyObject_GetAttr(live.ptr(), part.ptr());
        if (!next) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            return py::object();
        }
        live = py::reinterpret_steal<py::object>(next);
    }
    if (live.is(value)) return py::object();
    // A class made by a metaclass of its own module is made by the other
    // version's metaclass.
    bool same_kind = PyType_Check(value.ptr()) ? PyType_Check(live.ptr()) : Py_TYPE(live.ptr()) == Py_TYPE(value.ptr());
    if (!same_kind) return py::object();
    py::object live_owner = py::getattr(live, "__module__", py::none());
    py::object live_qualname = py::getattr(live, "__qualname__", py::none());
    if (live_owner.is_none() || std::string(py::str(live_owner)) != std::string(py::str(owner))) return py::object();
    if (!PyUnicode_Check(live_qualname.ptr()) || !live_qualname.equal(qualname)) return py::object();
    return live;
}

py::object live_counterpart(py::handle value, py::handle container) {
    py::object module = py::getattr(container, "module", py::none());
    if (module.is_none()) return py::object();
    return live_counterpart_in(value, NodeView(module).py_obj());
}

// The member of the live enumeration `live` that stands under the name of
// `value`, a member of another version of it; a null object otherwise.
py::object live_enum_member(py::handle value, py::handle live) {
    py::object enum_type = py::module_::import("enum").attr("Enum");
    if (!PyType_Check(live.ptr()) || !py::isinstance(value, enum_type) || py::type::of(value).is(live)) return py::object();
    if (int derived = PyObject_IsSubclass(live.ptr(), enum_type.ptr()); derived != 1) {
        if (derived < 0) clear_ordinary_error();
        return py::object();
    }
    py::object name = py::getattr(value, "_name_", py::none());
    if (!PyUnicode_Check(name.ptr()) || !py::list(live.attr("_member_names_")).contains(name)) return py::object();
    py::object member = live.attr("_member_map_")[name];
    if (!py::type::of(member).is(live)) return py::object();
    return member;
}

}  // namespace

py::object running_version(py::handle value, py::handle live_module) {
    if (PyType_Check(value.ptr()) || PyFunction_Check(value.ptr())) return live_counterpart_in(value, live_module);
    py::object cls = py::type::of(value);
    if (PyType_Check(cls.ptr()) && reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        if (py::object live_class = live_counterpart_in(cls, live_module)) return live_enum_member(value, live_class);
    }
    return py::object();
}

namespace {

void relink(py::object self, py::object container) {
    py::object py_obj = NodeView(self).py_obj();
    // A class or a function of the new version held by a value (a registry that
    // a decorator fills): the running program keeps its own, which the reload
    // updates in place, in place of the new version's copy.
    if (PyType_Check(py_obj.ptr()) || PyFunction_Check(py_obj.ptr())) {
        if (py::object live = live_counterpart(py_obj, container)) NodeView(self).set_py_obj(live);
        return;
    }
    if (has_attr(py_obj, "__class__")) {
        try {
            // The running module's class of the same module and qualified name:
            // an instance of another module's class of the same bare name keeps its class.
            py::object live_class = live_counterpart(py_obj.attr("__class__"), container);
            if (!live_class) return;
            // A member of the new version's enumeration: the running class's
            // member of its name (members compare by identity).
            if (py::object member = live_enum_member(py_obj, live_class)) {
                NodeView(self).set_py_obj(member);
                return;
            }
            py::setattr(py_obj, "__class__", live_class);
        } catch (py::error_already_set &e) {
            if (!matches_error(e, PyExc_TypeError) && !matches_error(e, PyExc_AttributeError)) throw;
        }
        return;
    }
    py::object node = container.attr("resolve_name")(NodeView(self).name());
    if (!truthy(node)) raise_assertion();
    NodeView(self).set_py_obj(NodeView(node).py_obj());
}

// The attribute map of a value, or a null object when it has none, or when
// reading it fails: a proxy (a framework's context global) raises there when
// no context is active, and such a value is then compared as a value.
py::object attribute_map(py::handle obj) {
    static PyObject *const name = interned("__dict__");
    PyObject *dict = PyObject_GetAttr(obj.ptr(), name);
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(dict);
}

py::object values_equal(py::object self, py::object other) {
    static PyObject *const py_obj = node_fields::py_obj.name();
    py::object left = get_attr(self, py_obj), right = get_attr(other, py_obj);
    // One object in both versions (a name imported from another module, a
    // shared constant) is unchanged, and is never evaluated: a proxy's
    // attribute reads and comparisons act on whatever it stands for.
    if (left.is(right)) return py::bool_(true);
    // The new version's copy of a class or function that the running value holds
    // (a registry that a decorator fills) is the same value: the definition's own
    // node carries its changes.
    if ((PyType_Check(right.ptr()) || PyFunction_Check(right.ptr())) && !left.is(right)) {
        py::object live = live_counterpart(right, self);
        if (live && live.is(left)) return py::bool_(true);
    }
    py::object mine = attribute_map(left);
    py::object theirs = mine ? attribute_map(right) : py::object();
    if (mine && theirs) {
        PyObject *result = PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ);
        if (!result) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    }
    // Values without an attribute map compare as values; an error counts as a change.
    int truth = -1;
    if (PyObject *result = PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ)) {
        truth = PyObject_IsTrue(result);
        Py_DECREF(result);
    }
    if (truth < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return py::bool_(false);
    }
    return py::bool_(truth == 1);
}

py::list update_actions(py::object self, py::object new_) {
    py::list out;
    py::object same = own().values_equal.in(self) ? values_equal(self, new_) : self.attr("values_equal")(new_);
    if (truthy(same)) return out;
    out.append(py::type::of(self).attr("Update")(py::arg("obj") = self, py::arg("new") = new_));
    return out;
}

py::list compare(py::object self, py::object new_) {
    py::list out;
    extend(out, own().update_actions.in(self) ? update_actions(self, new_) : self.attr("update_actions")(new_));
    if (py::len(out) > 0) extend(out, own().find_uses.in(self) ? find_uses(self) : self.attr("find_uses")());
    return out;
}

py::list add_actions(py::object self, py::object parent) {
    py::list out;
    out.append(py::type::of(self).attr("Add")(py::arg("parent") = parent, py::arg("obj") = self));
    if (truthy(self.attr("is_exported")())) extend(out, self.attr("user_module_actions")());
    return out;
}

bool is_exported(py::object self) {
    py::object name = NodeView(self).name();
    if (PyUnicode_Check(name.ptr()) && name.equal(py::str("__all__"))) return true;
    py::object live = NodeView(self).module().py_obj();
    if (!has_attr(live, "__all__")) return true;
    return live.attr("__all__").contains(name);
}

py::list delete_actions(py::object self) {
    py::object parent = required_parent(self);
    py::list out;
    out.append(py::type::of(self).attr("Delete")(py::arg("parent") = parent, py::arg("obj") = self));
    extend(out, self.attr("find_uses")());
    if (truthy(self.attr("is_exported")())) extend(out, self.attr("user_module_actions")());
    return out;
}

py::object fullname(py::object self) {
    NodeView parent = NodeView(self).parent();
    py::object name = NodeView(self).name();
    if (!parent.is_none()) {
        py::object parent_name = parent.fullname();
        if (truthy(parent_name)) return py::str(text_of(parent_name) + "." + text_of(name));
    }
    return name;
}

py::object rich_compare(py::object self, py::object other, int op) {
    PyObject *result = PyObject_RichCompare(NodeView(self).py_obj().ptr(), NodeView(other).py_obj().ptr(), op);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

void declare_object_actions(Kind &kind) {
    py::object any = core::any_type();
    const ClassRef &add = kind.action_ref("Add");
    kind.action("Add")
        .field("parent", any)
        .field("obj", any)
        .attr("name", py::str("Add"))
        .def("execute",
             [](py::object self, py::object done) {
                 journal(self, done);
                 apply_change(self, [&] { ActionView(self).parent().attr("set_member")(ActionView(self).obj()); });
             },
             py::arg("done"))
        .def("after_execute", [](py::object) {})
        .def("revert", [add](py::object self) {
            super_attr(add, self, "revert")();
            if (change_failed(self)) return;
            ActionView(self).parent().attr("remove_member")(ActionView(self).obj());
        });

    const ClassRef &update = kind.action_ref("Update");
    kind.action("Update")
        .field("obj", any)
        .field("new", any)
        .attr("name", py::str("Update"))
        .def("__post_init__", [update](py::object self) { super_attr(update, self, "__post_init__")(); })
        .def("execute",
             [](py::object self, py::object done) {
                 journal(self, done);
                 apply_change(self, [&] {
                     required_parent(ActionView(self).obj()).attr("set_member")(ActionView(self).new_());
                 });
             },
             py::arg("done"))
        .def("revert",
             [](py::object self) {
                 if (change_failed(self)) return;
                 NodeView obj = ActionView(self).obj();
                 required_parent(obj).attr("set_member")(obj);
             })
        .def_classmethod("is_needed", [](py::object, py::object, py::object) { raise_not_implemented(); },
                         py::arg("cls"), py::arg("old"), py::arg("new"));

    const ClassRef &del = kind.action_ref("Delete");
    kind.action("Delete")
        .field("parent", any)
        .field("obj", any)
        .attr("name", py::str("Delete"))
        .def("execute",
             [](py::object self, py::object done) {
                 journal(self, done);
                 apply_change(self, [&] { ActionView(self).parent().attr("remove_member")(ActionView(self).obj()); });
             },
             py::arg("done"))
        .def("revert",
             [del](py::object self) {
                 super_attr(del, self, "revert")();
                 if (change_failed(self)) return;
                 ActionView(self).parent().attr("set_member")(ActionView(self).obj());
             })
        .def_classmethod("is_needed", [](py::object, py::object, py::object) { raise_not_implemented(); },
                         py::arg("cls"), py::arg("old"), py::arg("new"));

    kind.action("DeepUpdate");  // the base's deep update, under this family's name
}

// Is a module-level name foreign to the module's own source?
bool is_foreign_name(py::handle, py::handle sym, py::handle, py::handle container) {
    if (container.is_none()) return false;
    if (!PyUnicode_Check(sym.ptr())) return false;
    static PyObject *const module = node_fields::module.name(), *const source_symbol = node_fields::source_symbol.name(),
                           *const lookup = interned("lookup");
    py::object dotted = container_dump(container, sym);
    py::object root = get_attr(get_attr(container, module), source_symbol);
    std::shared_ptr<const source::SourceSymbol> key;
    if (look_up_key(root, dotted, key)) return !key || key->is_foreign();
    py::object found = call(get_attr(root, lookup), {dotted});
    if (found.is_none() || !truthy(found)) return true;
    return truthy(found.attr("is_foreign")());
}

}  // namespace

namespace {

// The own methods of kinds and the C++ functions they run, in registration
// order; a handful, each registered once when its kind is built.
template <class Rule>
struct OwnRules {
    std::vector<std::pair<PyObject *, Rule>> rules;  // (the method as the class holds it, its function)

    void add(py::handle cls, PyObject *name, Rule rule) {
        PyObject *method = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict, name);
        if (!method) {
            if (!PyErr_Occurred()) raise_error(PyExc_TypeError, "a kind registers a method it does not hold");
            throw py::error_already_set();
        }
        Py_INCREF(method);  // kept for the process, as the kinds are
        rules.emplace_back(method, rule);
    }

    // The rule of the method that the class `type` finds under `name`, or null.
    Rule of(PyTypeObject *type, PyObject *name) const {
        PyObject *found = _PyType_Lookup(type, name);
        if (!found) return nullptr;
        for (const auto &[method, rule] : rules)
            if (method == found) return rule;
        return nullptr;
    }
};

// The rules of one kind of method (each rule type is its own table).
template <class Rule>
OwnRules<Rule> &rules() {
    static OwnRules<Rule> &table = immortal<OwnRules<Rule>>();
    return table;
}

PyObject *compare_name() {
    static PyObject *const name = interned("compare");
    return name;
}

PyObject *include_member_name() {
    static PyObject *const name = interned("include_member");
    return name;
}

PyObject *child_kinds_name() {
    static PyObject *const name = interned("child_kinds");
    return name;
}

PyObject *is_needed_name() {
    static PyObject *const name = interned("is_needed");
    return name;
}

}  // namespace

void own_compare(py::handle kind, CompareRule rule) { rules<CompareRule>().add(kind, compare_name(), rule); }

CompareRule own_compare_of(py::handle node) { return rules<CompareRule>().of(Py_TYPE(node.ptr()), compare_name()); }

void own_filter(py::handle kind, FilterRule rule) { rules<FilterRule>().add(kind, include_member_name(), rule); }

FilterRule own_filter_of(py::handle node) { return rules<FilterRule>().of(Py_TYPE(node.ptr()), include_member_name()); }

void own_child_kinds(py::handle kind, KindsRule rule) { rules<KindsRule>().add(kind, child_kinds_name(), rule); }

KindsRule own_child_kinds_of(py::handle node) { return rules<KindsRule>().of(Py_TYPE(node.ptr()), child_kinds_name()); }

void own_need_rule(py::handle action, NeedRule rule) { rules<NeedRule>().add(action, is_needed_name(), rule); }

bool action_needed(py::handle action, py::object old, py::object new_) {
    // Read on the class as `action.is_needed` reads it: the class's own
    // attribute, unless its metaclass has one of that name or reads attributes
    // its own way.
    PyTypeObject *meta = Py_TYPE(action.ptr());
    if (PyType_Check(action.ptr()) && meta->tp_getattro == PyType_Type.tp_getattro &&
        !_PyType_Lookup(meta, is_needed_name()))
        if (NeedRule rule = rules<NeedRule>().of(reinterpret_cast<PyTypeObject *>(action.ptr()), is_needed_name()))
            return rule(std::move(old), std::move(new_));
    return truthy(call(get_attr(action, is_needed_name()), {old, new_}));
}

py::list compare_child(py::handle child, py::handle new_) {
    py::object node = py::reinterpret_borrow<py::object>(child);
    if (own().compare.in(node)) return compare(node, py::reinterpret_borrow<py::object>(new_));
    if (CompareRule rule = own_compare_of(node)) return rule(node, py::reinterpret_borrow<py::object>(new_));
    return node.attr("compare")(py::arg("new") = new_);
}

void define_object(py::module_ &m) {
    py::object ABC = py::module_::import("abc").attr("ABC");
    py::object BaseObject = m.attr("BaseObject");
    py::object any = core::any_type();
    py::object property = py::module_::import("builtins").attr("property");

    Kind object(m, "Object", {BaseObject, ABC});
    declare_object_actions(object);
    object.type_name("Object")
        .weight(py::int_(1))
        .create([](py::handle kind, py::handle sym, py::handle py_obj, py::handle container) {
            static PyObject *const keywords = keyword_names(
                {node_fields::module.text(), node_fields::py_obj.text(), node_fields::sym.text(), node_fields::parent.text()});
            py::object module = get_attr(container, node_fields::module.name());
            return call(kind, {}, {module, py_obj, sym, container}, keywords);
        })
        .parent_kinds([] { return kinds_list({base_class("Container")}); });
    object.node()
        .field("sym", any)
        .field("parent", any)
        .def("__post_init__",
             [](py::object self) {
                 static PyObject *const name = node_fields::name.name(), *const sym = node_fields::sym.name();
                 if (PyObject_SetAttr(self.ptr(), name, get_attr(self, sym).ptr()) < 0) throw py::error_already_set();
             })
        .def("__getstate__", &getstate)
        .def("__setstate__", &setstate, py::arg("state"))
        .def("relink", &relink, py::arg("container"))
        .def("values_equal", &values_equal, py::arg("other"))
        .def("update_actions", &update_actions, py::arg("new"))
        .def("compare", &compare, py::arg("new"))
        .def("add_actions", &add_actions, py::arg("parent"))
        .def("is_exported", &is_exported)
        .def("delete_actions", &delete_actions)
        .attr("fullname", property(py::cpp_function(&fullname, py::name("fullname"))))
        .def("qualified_name", [](py::object self) { return qualified_name(self); })
        .def("find_uses", [](py::object self) { return find_uses(self); })
        .def("is_same_as", [](py::object self, py::object other) { return rich_compare(self, other, Py_EQ); },
             py::arg("other"))
        .def("differs_from", [](py::object self, py::object other) { return rich_compare(self, other, Py_NE); },
             py::arg("other"))
        .def("user_module_actions", [](py::object self) { return user_module_actions(self); })
        .def("__eq__", [](py::object self, py::object other) { return node_equals(self, other); });
    py::object Object = object.build();
    own().values_equal.set(Object);
    own().update_actions.set(Object);
    own().find_uses.set(Object);
    own().compare.set(Object);

    Kind foreigner(m, "Foreigner", {Object});
    foreigner.type_name("Foreigner")
        .is_candidate(&is_foreign_name)
        .parent_kinds([] { return kinds_list({trellic::import("objects.modules").attr("Module")}); })
        .weight(py::int_(10000));
    foreigner.node().def("to_public", [](py::object self) { return self.attr("public_kwargs")(public_class("Foreigner")); });
    foreigner.build();
}

}  // namespace trellic::objects

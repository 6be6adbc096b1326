// The kinds of values a module holds by name that are not functions:
//   Reference       a second name for an object that another node of the tree
//                   already holds (its target);
//   Variable        any value, compared by value and rebound when it changed;
//   MockedFunction  a function held under a name other than its own (what a
//                   mocking tool or a factory leaves), treated as a value;
//   Opaque          a member whose own kind could not build its node: it keeps
//                   its running object, and a change of its statements is refused;
//   All             the module's `__all__`, whose change also updates the
//                   modules that star-import the module;
//   Import          a name bound to a module object.
#include "trellic/core/record.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/objects/class_members_internal.h"
#include "trellic/objects/internal.h"
#include "trellic/objects/members_internal.h"
#include "trellic/objects/module_members.h"
#include "trellic/objects/module_members/index.h"
#include "trellic/submodules.h"

namespace trellic::objects {

namespace {

// Container's own lookup, walked directly while a container keeps it.
OwnMethod &container_lookup() {
    static OwnMethod &method = immortal<OwnMethod>("find_by_py_obj");
    return method;
}

// `container.find_by_py_obj(value)`: the container whose own object it is, else
// the first child holding it, else the same search one container up.
py::object find_by_py_obj(py::handle container, py::handle value) {
    static PyObject *const py_obj = node_fields::py_obj.name(), *const parent = node_fields::parent.name(),
                           *const find = interned("find_by_py_obj");
    py::object node = py::reinterpret_borrow<py::object>(container);
    while (!node.is_none()) {
        if (!container_lookup().in(node)) return call(get_attr(node, find), {value});
        if (get_attr(node, py_obj).is(value)) return node;
        if (py::handle child = child_holding(node, value)) return py::reinterpret_borrow<py::object>(child);
        node = get_attr(node, parent);
    }
    return py::none();
}

bool is_dunder(py::handle sym) {
    std::string text = py::str(str_of(sym));
    return text.size() >= 2 && text.compare(0, 2, "__") == 0 && text.compare(text.size() - 2, 2, "__") == 0;
}

bool is_ancestor(py::handle node, py::handle of) {
    static PyObject *const parent = node_fields::parent.name();
    py::object at = get_attr(of, parent);
    while (!at.is_none()) {
        if (at.is(node)) return true;
        at = get_attr(at, parent);
    }
    return false;
}

// Re-points the alias at what its target resolves to in the running program.
void relink_reference(py::object self, py::object container) {
    static PyObject *const py_obj = node_fields::py_obj.name(), *const target_name = interned("target");
    py::object target = get_attr(self, target_name);
    py::object kept = get_attr(target, py_obj);
    // A target that contains the alias (a list holding itself) is not rebuilt
    // from inside its own rebuild.
    if (!is_ancestor(target, self)) relink(target, container);
    py::object resolved = get_attr(target, py_obj);
    if (PyObject_SetAttr(self.ptr(), py_obj, resolved.ptr()) < 0) throw py::error_already_set();
    // A function target re-points itself at the running function of its name;
    // its node keeps the new version's function, which its own update or deep
    // update of this reload still has to apply.
    if (is_function_node(target) && PyObject_SetAttr(target.ptr(), py_obj, kept.ptr()) < 0)
        throw py::error_already_set();
}

// The node of the running object as its own definition, when the alias holds
// the function or class that the module defines under the alias's name and the
// program bound an earlier name to it too (`m.first = m.f`): that earlier name
// was built first and became the object's node, this name an alias of it, and
// neither would carry the text of `f`. The running object is compared as the
// new version's kind, as when no other name holds it, so the changed text is
// applied. An object of another module, or one held under a name other than
// its own, is not this module's definition of the name.
py::object own_definition_node(py::object self, py::object new_) {
    if (!is_function_node(new_) && !is_class_node(new_)) return py::object();
    py::object live = NodeView(self).py_obj(), sym = NodeView(self).sym();
    if ((!PyFunction_Check(live.ptr()) && !PyType_Check(live.ptr())) || !PyUnicode_Check(sym.ptr()))
        return py::object();
    NodeView parent = NodeView(self).parent();
    if (parent.is_none() || !parent.is(NodeView(self).module())) return py::object();
    py::object qualname = py::getattr(live, "__qualname__", py::none());
    py::object owner = py::getattr(live, "__module__", py::none());
    py::object module_name = py::getattr(parent.py_obj(), "__name__", py::none());
    if (!PyUnicode_Check(qualname.ptr()) || !qualname.equal(sym) || !PyUnicode_Check(owner.ptr()) ||
        !owner.equal(module_name))
        return py::object();
    py::object kind = py::type::of(new_);
    if (!kind_is_candidate(kind, sym, live, parent)) return py::object();
    py::object made = kind_create(kind, sym, live, parent);
    if (is_instance(made, base_class("Container"))) made.attr("build_children")();
    return made;
}

// An alias whose target kept its name needs no action of its own when the
// target's kind changes the running object in place or replaces it everywhere
// (containers other than tuples, and functions): the alias holds that object.
// A changed tuple is replaced everywhere only when no other name shares it, so
// an alias of a tuple is compared as a value. An alias that now
// names another member is rebound, although two functions compare equal as
// values.
py::list compare_reference(const ClassRef &cls, py::object self, py::object new_) {
    if (py::object own = own_definition_node(self, new_)) return own.attr("compare")(new_);
    if (is_instance(new_, cls.get())) {
        py::object mine = self.attr("target"), theirs = new_.attr("target");
        if (!NodeView(mine).fullname().equal(NodeView(theirs).fullname())) {
            py::list out;
            out.append(py::type::of(self).attr("Update")(py::arg("obj") = self, py::arg("new") = new_));
            extend(out, self.attr("find_uses")());
            return out;
        }
        // (A tuple is replaced everywhere only when no other name shares it.)
        bool in_place = (is_instance(mine, base_class("Container")) && !is_instance(mine, member_class("Tuple"))) ||
                        is_function_node(mine);
        if (Py_TYPE(mine.ptr()) == Py_TYPE(theirs.ptr())) {
            if (in_place) return py::list();
            // A target whose own comparison keeps its running object (a sentinel
            // whose statement did not change): the alias keeps it too.
            if (keeps_running_value(mine, theirs) || py::len(mine.attr("compare")(theirs)) == 0) return py::list();
        }
    }
    return super_attr(cls, self, "compare")(new_);
}

void declare_reference(py::module_ &m) {
    Kind reference(m, "Reference", {base_class("Object")});
    const ClassRef &cls = reference.ref();
    reference.type_name("Reference")
        .weight(py::int_(10000))
        .parent_kinds([] { return kinds_list({base_class("Container")}); })
        .is_candidate([](py::handle, py::handle, py::handle py_obj, py::handle container) {
            if (container.is_none() || is_primitive_value(py_obj)) return false;
            return truthy(find_by_py_obj(container, py_obj));
        });
    reference.node()
        .field("target", core::any_type(), core::unset_field())
        .def("__post_init__",
             [cls](py::object self) {
                 super_attr(cls, self, "__post_init__")();
                 py::object parent = required_parent(self);
                 py::object target = find_by_py_obj(parent, NodeView(self).py_obj());
                 if (!is_instance(target, base_class("BaseObject"))) raise_assertion();
                 self.attr("target") = target;
             })
        .def("relink", &relink_reference, py::arg("container"))
        .def("compare", [cls](py::object self, py::object new_) { return compare_reference(cls, self, new_); },
             py::arg("new"))
        .def("to_public", [](py::object self) { return public_twin(self, "Reference"); });
    publish_member_class("Reference", reference.build(member_record_options()));
}

void declare_variables(py::module_ &m) {
    Kind variable(m, "Variable", {base_class("Object")});
    variable.type_name("Variable")
        .weight(py::int_(5))
        .parent_kinds([] {
            py::list kinds = member_kinds({"List", "Tuple", "Dictionary"});
            kinds.insert(0, module_kind());
            // The class kind arrives with the class-member kinds.
            py::object package = trellic::import("objects");
            if (has_attr(package, "Class")) kinds.append(package.attr("Class"));
            return kinds;
        })
        .is_candidate([](py::handle, py::handle sym, py::handle, py::handle) { return !is_dunder(sym); });
    variable.node().def("to_public", [](py::object self) { return public_twin(self, "Variable"); });
    py::object Variable = variable.build(member_record_options());
    publish_member_class("Variable", Variable);

    Kind mocked(m, "MockedFunction", {Variable});
    mocked.type_name("MockedFunction")
        .weight(py::int_(11))
        .is_candidate([](py::handle, py::handle sym, py::handle py_obj, py::handle) {
            if (!PyFunction_Check(py_obj.ptr())) return false;
            if (!has_attr(py_obj, "__name__")) return false;
            int differs = PyObject_RichCompareBool(py_obj.attr("__name__").ptr(), str_of(sym).ptr(), Py_NE);
            if (differs < 0) throw py::error_already_set();
            return differs == 1;
        });
    mocked.node().def("to_public", [](py::object self) { return public_twin(self, "MockedFunction"); });
    publish_member_class("MockedFunction", mocked.build(member_record_options()));

    // Never chosen for a member: the container's build makes one for a member
    // whose own kind failed to build its node.
    Kind opaque(m, "Opaque", {base_class("Object")});
    opaque.type_name("Opaque")
        .weight(py::int_(0))
        .parent_kinds([] { return kinds_list({base_class("Container")}); })
        .is_candidate([](py::handle, py::handle, py::handle, py::handle) { return false; });
    opaque.node()
        .def("compare",
             [](py::object self, py::object new_) {
                 refuse_changed_opaque(self, new_);
                 return py::list();
             },
             py::arg("new"))
        .def("to_public", [](py::object self) { return public_twin(self, "Variable"); });
    publish_member_class("Opaque", opaque.build(member_record_options()));
}

void declare_all(py::module_ &m) {
    Kind all(m, "All", {base_class("Object")});
    const ClassRef &cls = all.ref();
    all.type_name("All")
        .weight(py::int_(80))
        .parent_kinds([] { return kinds_list({module_kind()}); })
        .is_candidate([](py::handle, py::handle sym, py::handle, py::handle) {
            return str_of(sym).equal(py::str("__all__"));
        });
    all.node()
        .def("compare",
             [cls](py::object self, py::object new_) {
                 if (!is_instance(new_, cls.get())) raise_assertion();
                 py::list out;
                 int same =
                     PyObject_RichCompareBool(NodeView(new_).py_obj().ptr(), NodeView(self).py_obj().ptr(), Py_EQ);
                 if (same < 0) throw py::error_already_set();
                 if (same) return out;
                 out.append(py::type::of(self).attr("Update")(py::arg("obj") = self, py::arg("new") = new_));
                 extend(out, self.attr("user_module_actions")());
                 return out;
             },
             py::arg("new"))
        .def("to_public", [](py::object self) { return public_twin(self, "All"); });
    publish_member_class("All", all.build(member_record_options()));
}

// The module an added import binds: the one the interpreter has loaded under
// the imported module's own name (the new version's object when none is).
py::object loaded_module(py::handle module) {
    py::object name = py::getattr(module, "__name__", py::none());
    if (PyUnicode_Check(name.ptr())) {
        py::dict modules = py::module_::import("sys").attr("modules");
        if (modules.contains(name)) return modules[name];
    }
    return py::reinterpret_borrow<py::object>(module);
}

void declare_import(py::module_ &m) {
    Kind import(m, "Import", {base_class("Object")});
    const ClassRef &cls = import.ref();
    import.action("Add").def(
        "execute",
        [](py::object self, py::object done) {
            NodeView obj = ActionView(self).obj();
            NodeView parent = ActionView(self).parent();
            relink(obj, parent.module());
            journal(self, done);
            apply_change(self, [&] { py::setattr(parent.py_obj(), obj.name(), loaded_module(obj.py_obj())); });
        },
        py::arg("done"));
    import.type_name("Import")
        .weight(py::int_(20000))
        .parent_kinds([] { return kinds_list({module_kind()}); })
        .is_candidate([](py::handle, py::handle, py::handle py_obj, py::handle) { return PyModule_Check(py_obj.ptr()) != 0; });
    import.node()
        .def("compare",
             [cls](py::object self, py::object new_) {
                 if (!is_instance(new_, cls.get())) return kind_change_actions(self, new_);
                 py::list out;
                 if (NodeView(new_).py_obj().is(NodeView(self).py_obj())) return out;
                 out.append(py::type::of(self).attr("Update")(py::arg("obj") = self, py::arg("new") = new_));
                 extend(out, self.attr("find_uses")());
                 return out;
             },
             py::arg("new"))
        .def("delete_actions", [](py::object) { return py::list(); })
        .def("to_public", [](py::object self) { return public_twin(self, "Import"); });
    publish_member_class("Import", import.build(member_record_options()));
}

}  // namespace

void define_member_values(py::module_ &m) {
    container_lookup().set(base_class("Container"));
    declare_reference(m);
    declare_variables(m);
    declare_all(m);
    declare_import(m);
}

}  // namespace trellic::objects

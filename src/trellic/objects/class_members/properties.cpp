// Properties of classes. A `property` object cannot change once made, so a
// Property node's children are its accessor functions ("fget", "fset",
// "fdel"): a changed accessor body is patched into the running function, which
// the live property keeps holding; a setter or deleter that the new version
// gains or loses makes the action build a new `property` with that slot changed
// and set it on the live class, and its revert sets back the very property it
// replaced. A property added to a class, or removed from it, is a plain
// attribute change of the class.
#include <string>

#include "trellic/core/record.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/objects/class_members/index.h"
#include "trellic/objects/class_members_internal.h"
#include "trellic/objects/internal.h"
#include "trellic/objects/members_internal.h"
#include "trellic/objects/module_members.h"
#include "trellic/submodules.h"

namespace trellic::objects {

namespace {

bool is_property(py::handle obj) { return PyObject_TypeCheck(obj.ptr(), &PyProperty_Type) != 0; }

// A new plain property: the accessors of `base` with `slot` holding `value`.
py::object with_slot(py::handle base, const char *slot, py::handle value) {
    py::object slots[3];
    const char *names[3] = {"fget", "fset", "fdel"};
    for (int i = 0; i < 3; ++i)
        slots[i] = std::string(names[i]) == slot ? py::reinterpret_borrow<py::object>(value) : base.attr(names[i]);
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyProperty_Type))(slots[0], slots[1], slots[2]);
}

// The live class that holds the accessor's property, and the property's name.
py::object target_class(py::handle action) {
    return NodeView(ActionView(action).parent().attr("owner_class")).py_obj();
}
py::object property_name(py::handle action) { return ActionView(action).obj().parent().name(); }

// The property the live class holds now under the property's name: an earlier
// accessor action of the same reload may already have replaced the one the
// tree was built from, and its change is kept.
py::object current_property(py::handle action) {
    py::object now = own_value(target_class(action), property_name(action));
    if (!now.is(absent()) && is_property(now)) return now;
    return ActionView(action).parent().py_obj();
}

void assign(py::handle action, py::handle value) {
    py::setattr(target_class(action), property_name(action), value);
}

void declare_accessor_actions(Kind &kind, const char *slot) {
    // Only the setter and the deleter are ever added or removed; a getter is
    // always compared with the new getter.
    std::string name = slot;
    kind.action("Add").def(
        "make_property",
        [name](py::object self, py::object func) { return with_slot(self.attr("old_property"), name.c_str(), func); },
        py::arg("func"));
    kind.action("Delete").def("make_property", [name](py::object self) {
        return with_slot(self.attr("old_property"), name.c_str(), py::none());
    });
}

// The property the action replaces, taken when it is made (and again when it runs).
PyClass &with_old_property(PyClass &action, const ClassRef &cls) {
    return action.field("old_property", core::any_type(), core::unset_field())
        .def("__post_init__", [cls](py::object self) {
            super_attr(cls, self, "__post_init__")();
            self.attr("old_property") = ActionView(self).parent().py_obj();
        });
}

void declare_property_method(py::module_ &m) {
    py::object any = core::any_type();
    Kind kind(m, "PropertyMethod", {class_kind("Method")});
    const ClassRef &add = kind.action_ref("Add"), &del = kind.action_ref("Delete");
    kind.type_name("PropertyMethod").parent_kinds([] { return kinds_list({class_kind("Property")}); });
    kind.node()
        .attr("accessor_attr", py::reinterpret_borrow<py::object>(Py_NotImplemented))
        .def_classmethod("accessor_path",
             [](py::object cls, py::object name) {
                 return py::str(text_of(name) + "." + text_of(cls.attr("accessor_attr")));
             },
             py::arg("cls"), py::arg("name"))
        .def("to_public", [](py::object self) { return public_twin(self, text_of(self.attr("TYPE_NAME")).c_str()); })
        .def_property_readonly("owner_class",
                               [](py::object self) -> py::object { return NodeView(self).parent().parent(); });
    with_old_property(kind.action("Add"), add)
        .def("make_property", [](py::object, py::object) -> py::object { raise_not_implemented(); }, py::arg("func"))
        .def("execute",
             [](py::object self, py::object done) {
                 journal(self, done);
                 py::object fresh = self.attr("build_fresh_member")();
                 self.attr("old_property") = current_property(self);
                 assign(self, self.attr("make_property")(node_function(fresh)));
             },
             py::arg("done"))
        .def("revert", [](py::object self) { assign(self, self.attr("old_property")); });
    with_old_property(kind.action("Delete"), del)
        .def("make_property", [](py::object) -> py::object { raise_not_implemented(); })
        .def("execute",
             [](py::object self, py::object done) {
                 journal(self, done);
                 self.attr("old_property") = current_property(self);
                 assign(self, self.attr("make_property")());
             },
             py::arg("done"))
        .def("revert", [](py::object self) { assign(self, self.attr("old_property")); });
    // The object changes: the new accessor, made from the class's new text in
    // the running module, goes into a new property on the live class.
    kind.action("DeepUpdate")
        .field("old_property", any, core::unset_field())
        .def("execute",
             [](py::object self, py::object done) {
                 journal(self, done);
                 NodeView obj = ActionView(self).obj();
                 py::object fresh = build_fresh_member(ActionView(self).new_(), obj.parent());
                 py::object live = NodeView(obj.attr("owner_class")).py_obj(), name = obj.parent().name();
                 py::object now = own_value(live, name);
                 py::object base = !now.is(absent()) && is_property(now) ? now : py::object(obj.parent().py_obj());
                 self.attr("old_property") = base;
                 std::string slot = text_of(obj.attr("accessor_attr"));
                 py::setattr(live, name, with_slot(base, slot.c_str(), node_function(fresh)));
             },
             py::arg("done"))
        .def("revert", [](py::object self) {
            if (!has_attr(self, "old_property")) return;
            NodeView obj = ActionView(self).obj();
            py::setattr(NodeView(obj.attr("owner_class")).py_obj(), obj.parent().name(), self.attr("old_property"));
        });
    publish_class_kind("PropertyMethod", kind.build(member_record_options()));
}

void declare_accessor(py::module_ &m, const char *name, const char *slot, bool own_actions) {
    Kind kind(m, name, {class_kind("PropertyMethod")});
    kind.type_name(name);
    if (own_actions) declare_accessor_actions(kind, slot);
    kind.node().attr("accessor_attr", py::str(slot));
    publish_class_kind(name, kind.build(member_record_options()));
}

// --- Property -----------------------------------------------------------------

// A property whose accessors are plain functions (the getter always): the ones
// whose functions can be patched and rebuilt. Any other property (a built-in
// callable as getter, no getter) is an ordinary value of the class.
bool is_function_property(py::handle obj) {
    if (!is_property(obj)) return false;
    if (!PyFunction_Check(py::object(obj.attr("fget")).ptr())) return false;
    for (const char *slot : {"fset", "fdel"}) {
        py::object value = obj.attr(slot);
        if (!value.is_none() && !PyFunction_Check(value.ptr())) return false;
    }
    return true;
}

// Made for both versions of every property at every save: the calls go by
// vectorcall, with the names interned.
py::object make_accessor(py::object self, const char *slot, const char *kind_name, bool optional) {
    static PyObject *const accessor_path = interned("accessor_path"), *const owner_class = interned("owner_class"),
                           *const lookup = interned("lookup");
    static PyObject *const keywords = keyword_names({"py_obj", "sym", "parent", "module", "source_symbol"});
    py::str slot_name(slot);
    py::object value = get_attr(NodeView(self).py_obj(), slot_name.ptr());
    if (optional && !truthy(value)) return py::none();
    if (!PyFunction_Check(value.ptr())) raise_assertion();
    py::object kind = class_kind(kind_name);
    py::object path = call(get_attr(kind, accessor_path), {NodeView(self).name()});
    py::object owner_symbol = NodeView(get_attr(self, owner_class)).source_symbol();
    py::object symbol = owner_symbol.is_none() ? py::none() : call(get_attr(owner_symbol, lookup), {path});
    return call(kind, {}, {value, slot_name, self, NodeView(self).module(), symbol}, keywords);
}

// Property's own accessor makers, called directly while a kind keeps them.
struct PropertyMethods {
    OwnMethod make_getter{"make_getter"}, make_setter{"make_setter"}, make_deleter{"make_deleter"};
};

PropertyMethods &own() {
    static PropertyMethods &methods = immortal<PropertyMethods>();
    return methods;
}

// `node.make_getter()` (`make_setter`, `make_deleter`).
py::object made_accessor(py::object node, const OwnMethod &maker, const char *name, const char *slot,
                         const char *kind_name, bool optional) {
    if (maker.in(node)) return make_accessor(node, slot, kind_name, optional);
    return node.attr(name)();
}

void build_children(py::object self) {
    self.attr("getter") = made_accessor(self, own().make_getter, "make_getter", "fget", "PropertyGet", false);
    self.attr("setter") = made_accessor(self, own().make_setter, "make_setter", "fset", "PropertySet", true);
    self.attr("deleter") = made_accessor(self, own().make_deleter, "make_deleter", "fdel", "PropertyDel", true);
    self.attr("add_child")(self.attr("getter"));
    for (const char *field : {"setter", "deleter"}) {
        py::object node = self.attr(field);
        if (!node.is_none()) self.attr("add_child")(node);
    }
}

py::list compare(const ClassRef &cls, py::object self, py::object new_) {
    if (!is_instance(new_, cls.get())) return kind_change_actions(self, new_);
    py::list out;
    py::object getter = made_accessor(new_, own().make_getter, "make_getter", "fget", "PropertyGet", false),
               setter = made_accessor(new_, own().make_setter, "make_setter", "fset", "PropertySet", true),
               deleter = made_accessor(new_, own().make_deleter, "make_deleter", "fdel", "PropertyDel", true);
    extend(out, compare_child(self.attr("getter"), getter));
    const std::pair<const char *, py::object> slots[] = {{"setter", setter}, {"deleter", deleter}};
    for (const auto &[field, fresh] : slots) {
        py::object old = self.attr(field);
        if (old.is_none() && !fresh.is_none()) extend(out, fresh.attr("add_actions")(py::arg("parent") = self));
        else if (!old.is_none() && !fresh.is_none()) extend(out, compare_child(old, fresh));
        else if (!old.is_none()) extend(out, old.attr("delete_actions")());
    }
    return out;
}

void declare_property(py::module_ &m) {
    py::object any = core::any_type();
    Kind kind(m, "Property", {base_class("SymbolicContainer")});
    const ClassRef &cls = kind.ref();
    kind.type_name("Property")
        .weight(py::int_(10))
        .parent_kinds([] { return kinds_list({class_kind("Class")}); })
        .is_candidate([](py::handle, py::handle, py::handle py_obj, py::handle) { return is_function_property(py_obj); });
    kind.node()
        .field("getter", any, core::unset_field())
        .field("setter", any, core::late_field(py::none()))
        .field("deleter", any, core::late_field(py::none()))
        .def("build_children", &build_children)
        .def("compare", [cls](py::object self, py::object new_) { return compare(cls, self, new_); }, py::arg("new"))
        .def("make_getter", [](py::object self) { return make_accessor(self, "fget", "PropertyGet", false); })
        .def("make_setter", [](py::object self) { return make_accessor(self, "fset", "PropertySet", true); })
        .def("make_deleter", [](py::object self) { return make_accessor(self, "fdel", "PropertyDel", true); })
        .def("to_public", [](py::object self) { return public_twin(self, "Property"); })
        .def_property_readonly("owner_class", [](py::object self) -> py::object { return NodeView(self).parent(); });
    kind.action("Add")
        .field("replaced", any, core::unset_field())
        .def("__repr__",
             [](py::object self) { return py::str("Add " + std::string(py::repr(ActionView(self).obj()))); })
        .def("execute",
             [](py::object self, py::object done) {
                 journal(self, done);
                 NodeView parent = ActionView(self).parent();
                 NodeView obj = ActionView(self).obj();
                 ActionView(self).set_replaced(own_value(parent.py_obj(), obj.name()));
                 parent.attr("set_member")(obj);
             },
             py::arg("done"))
        .def("revert", [](py::object self) {
            if (!ActionView(self).has_replaced()) return;
            restore_own_value(ActionView(self).parent().py_obj(), ActionView(self).obj().name(),
                              ActionView(self).replaced());
        });
    py::object Property = kind.build(member_record_options());
    for (OwnMethod *method : {&own().make_getter, &own().make_setter, &own().make_deleter}) method->set(Property);
    publish_class_kind("Property", Property);
}

}  // namespace

void define_properties(py::module_ &m) {
    declare_property_method(m);
    declare_accessor(m, "PropertyGet", "fget", false);
    declare_accessor(m, "PropertySet", "fset", true);
    declare_accessor(m, "PropertyDel", "fdel", true);
    declare_property(m);
}

}  // namespace trellic::objects

// `DataClass`: a class made by the dataclass decorator. Its fields and the
// decorator's settings live in class attributes (`__dataclass_fields__`,
// `__annotations__`, `__dataclass_params__`, and `__match_args__` for `match`),
// copied from the new version onto the live class when their printed forms
// differ; the methods the decorator generates have no text in the file and
// become children of their own kind, replaced on the live class by the new
// version's when they change.
#include "trellic/core/record.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/objects/class_members/index.h"
#include "trellic/objects/class_members_internal.h"
#include "trellic/objects/members_internal.h"
#include "trellic/objects/module_members.h"
#include "trellic/submodules.h"

namespace trellic::objects {

namespace {

// The methods the decorator generates from the fields (those it leaves to the
// class or its bases are inherited, and compare as the same object).
const char *const kGenerated[] = {"__init__", "__repr__", "__eq__", "__lt__", "__le__",
                                  "__gt__",   "__ge__",   "__hash__", "__setattr__", "__delattr__"};

// Searches the class and its bases without running a metaclass `__getattr__`, and leaves no Python
// error set on a miss. An inherited `__dataclass_fields__` counts: with `A` a dataclass and `class
// B(A)` undecorated, `B` answers true as well.
bool has_fields(py::handle cls) {
    static PyObject *const name = interned("__dataclass_fields__");
    if (!PyType_Check(cls.ptr())) return false;
    return _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), name) != nullptr;
}

// Text is compared because the `Field` and params objects of two versions are distinct and have no
// equality of their own, so `==` would report a change every time. A missing attribute prints as
// the `absent()` marker: missing on both sides is equal, missing on one side is a difference.
py::str printed(py::handle cls, py::handle name) {
    py::object value = py::getattr(cls, name, absent());
    return py::repr(value);
}

bool attrs_differ(py::object self, py::object new_) {
    py::object mine = NodeView(self).py_obj(), theirs = NodeView(new_).py_obj();
    for (py::handle name : self.attr("dataclass_attrs"))
        if (!printed(mine, name).equal(printed(theirs, name))) return true;
    return false;
}

// The base class's children must be built first: a name already present then, such as a
// handwritten `__repr__`, keeps its own kind and is skipped below.
void build_children(const ClassRef &cls, py::object self) {
    super_attr(cls, self, "build_children")();
    py::dict children = NodeView(self).children();
    py::object live = NodeView(self).py_obj();
    py::object WrapperDescriptor = class_kind("WrapperDescriptor");
    for (const char *name : kGenerated) {
        if (children.contains(name)) continue;
        // This lookup also finds inherited methods, so an undecorated slot yields `object`'s
        // version. A `__hash__` set to None is a value, not an absence, and gets a child too.
        py::object value = py::getattr(live, name, absent());
        if (value.is(absent())) continue;
        self.attr("add_child")(WrapperDescriptor(py::arg("py_obj") = value, py::arg("sym") = name,
                                                 py::arg("module") = NodeView(self).module(),
                                                 py::arg("parent") = self));
    }
}

}  // namespace

// True when each name in `kGenerated` not held by a child of another kind has a child holding the
// very object the live class yields now. Identity is enough, since reading a function from a class
// returns the function itself. With two of the ten names handwritten and the rest present, `held`
// and `found` both reach 8.
bool dataclass_generated_unchanged(py::handle node) {
    py::dict children = NodeView(node).children();
    py::object live = NodeView(node).py_obj();
    py::object WrapperDescriptor = class_kind("WrapperDescriptor");
    auto generated = [&](PyObject *child) {
        return reinterpret_cast<PyObject *>(Py_TYPE(child)) == WrapperDescriptor.ptr();
    };
    Py_ssize_t held = 0, found = 0;
    for (auto item : children) held += generated(item.second.ptr());
    for (const char *name : kGenerated) {
        PyObject *child = PyDict_GetItemString(children.ptr(), name);
        if (child && !generated(child)) continue;  // a member of the class's own text
        py::object value = py::getattr(live, name, absent());
        if (value.is(absent())) {
            // The child outlived the attribute it stood for.
            if (child) return false;
            continue;
        }
        if (!child || !NodeView(child).py_obj().is(value)) return false;
        ++found;
    }
    // `found` can't exceed `held`; it falls short when a generated child sits under a name outside
    // `kGenerated`.
    return found == held;
}

void define_dataclass(py::module_ &m) {
    py::object any = core::any_type();
    Kind kind(m, "DataClass", {class_kind("Class")});
    const ClassRef &cls = kind.ref();
    // The lambdas below capture these references by value, as `kind` is gone once this function
    // returns.
    const ClassRef &update = kind.action_ref("UpdateAttrs");
    kind.type_name("DataClass").is_candidate([](py::handle, py::handle sym, py::handle py_obj, py::handle container) {
        return kind_is_candidate(class_kind("Class"), sym, py_obj, container) && has_fields(py_obj);
    });
    kind.action("UpdateAttrs", {base_class("Object").attr("Update")})
        .field("old_values", any, core::late_field(py::none()))
        .field("replaced", any, core::unset_field())
        .attr("name", py::str("UpdateAttrs"))
        .def("__post_init__",
             [update](py::object self) {
                 super_attr(update, self, "__post_init__")();
                 py::object obj = ActionView(self).obj(), live = NodeView(obj).py_obj();
                 py::dict values;
                 // Inherited values are included here, so this dict can't drive a revert;
                 // `execute` uses only its keys.
                 for (py::handle name : obj.attr("dataclass_attrs")) values[name] = py::getattr(live, name, absent());
                 self.attr("old_values") = values;
             })
        .def("execute",
             [](py::object self, py::object done) {
                 journal(self, done);
                 py::object live = ActionView(self).obj().py_obj(), fresh = ActionView(self).new_().py_obj();
                 py::dict replaced;
                 // The loop fills the dict after it is handed over, so the action must hold this
                 // same object, not a copy. A failure partway then leaves the names handled so far
                 // for `revert`.
                 ActionView(self).set_replaced(replaced);
                 for (py::handle name : py::list(self.attr("old_values"))) {
                     // Recorded before the write, and from the class's own attributes only: an
                     // inherited `__match_args__` is noted as absent, so reverting doesn't pin the
                     // base's value onto the class.
                     replaced[name] = own_value(live, name);
                     // What the new class only inherits, the live class inherits too.
                     restore_own_value(live, name, own_value(fresh, name));
                 }
             },
             py::arg("done"))
        .def("revert", [](py::object self) {
            // Nothing was replaced if `execute` never got that far.
            if (!ActionView(self).has_replaced()) return;
            py::object live = ActionView(self).obj().py_obj();
            for (auto item : py::dict(ActionView(self).replaced())) restore_own_value(live, item.first, item.second);
        });
    // This one list drives the comparison, the saved values and the replacement, so a name added
    // here takes part in all three.
    py::list names;
    for (const char *name : {"__dataclass_fields__", "__annotations__", "__dataclass_params__", "__match_args__"})
        names.append(name);
    kind.node()
        .attr("dataclass_attrs", names)
        .def("__post_init__",
             [cls](py::object self) {
                 super_attr(cls, self, "__post_init__")();
                 py::object live = NodeView(self).py_obj();
                 // Written to the class when its node is made, for the live and the new version
                 // alike, so having no annotations prints as `{}` on either side.
                 if (!has_attr(live, "__annotations__")) py::setattr(live, "__annotations__", py::dict());
             })
        .def("compare",
             [cls](py::object self, py::object new_) {
                 // If the new object is no longer of this kind, for instance because the decorator
                 // was dropped, comparing attributes makes no sense and the change of kind is
                 // handled instead.
                 if (!is_instance(new_, cls.get())) return kind_change_actions(self, new_);
                 py::list out = super_attr(cls, self, "compare")(new_);
                 // One action covers all the listed attributes, however many differ, and follows
                 // the actions from the class comparison.
                 if (attrs_differ(self, new_))
                     out.append(py::type::of(self).attr("UpdateAttrs")(py::arg("obj") = self, py::arg("new") = new_));
                 return out;
             },
             py::arg("new"))
        .def("attrs_differ", &attrs_differ, py::arg("new"))
        .def("build_children", [cls](py::object self) { build_children(cls, self); })
        .def("to_public", [](py::object self) { return public_twin(self, "DataClass"); });
    publish_class_kind("DataClass", kind.build(member_record_options()));
}

}  // namespace trellic::objects

// `BaseObject`: what every node of the object tree has, whatever its kind (the
// owning module node, the live object, the name, the display texts, the public
// twin, equality by full name), with the plain member actions and the deep
// update declared inside it.
#include "trellic/core/record.h"
#include "trellic/diagnostics/anonymizer.h"
#include "trellic/objects/base.h"
#include "trellic/objects/base/index.h"
#include "trellic/objects/internal.h"
#include "trellic/submodules.h"

namespace trellic::objects {

bool node_equals(py::handle self, py::handle other) {
    if (!is_instance(other, base_class("BaseObject"))) return false;
    return NodeView(other).fullname().equal(
        NodeView(self).fullname());
}

namespace {

py::str format_description(py::object self, py::object text) {
    std::string out;
    py::object namespace_ = self.attr("namespace");
    if (truthy(namespace_)) out = text_of(namespace_) + ".";
    out += text_of(self.attr("TYPE_NAME")) + ": " + text_of(text);
    return py::str(out);
}

py::object public_kwargs(py::object self, py::object public_cls, py::kwargs extra) {
    py::dict kw;
    kw["py_obj"] = NodeView(self).py_obj();
    kw["module"] = NodeView(self).module().attr("to_public")();
    kw["name"] = NodeView(self).name();
    kw["fullname"] = NodeView(self).fullname();
    kw["namespace"] = self.attr("namespace");
    for (auto item : extra) {
        if (kw.contains(item.first)) {
            std::string name = py::str(py::getattr(public_cls, "__name__", py::str("record")));
            throw py::type_error(name + "() got multiple values for keyword argument '" +
                                 std::string(py::str(item.first)) + "'");
        }
        kw[item.first] = item.second;
    }
    return public_cls(**kw);
}

py::str relative_name(py::object self) {
    std::string fullname = py::str(NodeView(self).fullname());
    size_t cut = py::len(NodeView(self).module().fullname());
    std::string rest = cut < fullname.size() ? fullname.substr(cut) : "";
    size_t start = rest.find_first_not_of('.');
    return py::str(start == std::string::npos ? std::string() : rest.substr(start));
}

bool is_primitive(py::object, py::object value) { return is_primitive_value(value); }

}  // namespace

bool is_primitive_value(py::handle value) {
    if (value.is_none()) return true;
    PyObject *plain[] = {reinterpret_cast<PyObject *>(&PyUnicode_Type), reinterpret_cast<PyObject *>(&PyBool_Type),
                         reinterpret_cast<PyObject *>(&PyLong_Type), reinterpret_cast<PyObject *>(&PyFloat_Type)};
    for (PyObject *type : plain)
        if (reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())) == type || value.ptr() == type) return true;
    return false;
}

namespace {

// The public record of a member action: the record class of its name.
py::object action_public(py::object self, const char *record) {
    return self.attr("public_kwargs")(public_class(record));
}

void declare_member_actions(Kind &kind, py::object Action) {
    py::object any = core::any_type();
    py::object classmethod = py::module_::import("builtins").attr("classmethod");
    auto not_needed = [](py::object, py::object, py::object) { raise_not_implemented(); };

    const ClassRef &add = kind.action_ref("Add");
    kind.action("Add", {Action})
        .field("obj", any)
        .attr("name", py::str("Add"))
        .def("execute", [](py::object self, py::object done) { journal(self, done); }, py::arg("done"))
        .def("after_execute", [](py::object) {})
        .def("revert", [add](py::object self) { super_attr(add, self, "revert")(); })
        .def("to_public", [](py::object self) { return action_public(self, "Add"); });

    const ClassRef &update = kind.action_ref("Update");
    kind.action("Update", {Action})
        .field("obj", any)
        .field("new", any)
        .attr("name", py::str("Update"))
        .def("__post_init__", [update](py::object self) { super_attr(update, self, "__post_init__")(); })
        .def("execute", [](py::object self, py::object done) { journal(self, done); }, py::arg("done"))
        .def("revert",
             [update](py::object self) {
                 super_attr(update, self, "revert")();
                 NodeView obj = ActionView(self).obj();
                 required_parent(obj).attr("set_member")(obj);
             })
        .def_classmethod("is_needed", not_needed, py::arg("cls"), py::arg("old"), py::arg("new"))
        .def("to_public", [](py::object self) { return action_public(self, "Update"); });

    const ClassRef &del = kind.action_ref("Delete");
    kind.action("Delete", {Action})
        .field("obj", any)
        .attr("name", py::str("Delete"))
        .def("execute", [](py::object self, py::object done) { journal(self, done); }, py::arg("done"))
        .def("revert", [del](py::object self) { super_attr(del, self, "revert")(); })
        .def_classmethod("is_needed", not_needed, py::arg("cls"), py::arg("old"), py::arg("new"))
        .def("to_public", [](py::object self) { return action_public(self, "Delete"); });
    (void)classmethod;
}

void declare_deep_update(Kind &kind, py::module_ &m, py::object Action) {
    py::object any = core::any_type();
    py::object patch = PyClass(m, "BaseObject.DeepUpdate.ReferrerPatch")
                           .field("py_obj", any)
                           .field("mapping", any)
                           .field("sym", any)
                           .field("value", any)
                           .field("owner", any)
                           .def("execute", [](py::object self) { undo_referrer_patch(self); })
                           .dataclass();

    const ClassRef &deep = kind.action_ref("DeepUpdate");
    kind.action("DeepUpdate", {Action})
        .field("obj", any)
        .field("new", any)
        .attr("name", py::str("DeepUpdate"))
        .attr("ReferrerPatch", patch)
        .field("patches", any, core::late_factory(py::module_::import("builtins").attr("list")))
        .def("__post_init__", [](py::object) {})
        .def("collect_referrers", [](py::object, py::object obj) { return collect_referrers(obj); }, py::arg("obj"))
        .def("patch_referrers", [](py::object self, py::object old, py::object new_) { patch_referrers(self, old, new_); },
             py::arg("old"), py::arg("new"))
        .def("execute",
             [](py::object self, py::object done) {
                 journal(self, done);
                 self.attr("patch_referrers")(ActionView(self).obj().py_obj(), ActionView(self).new_().py_obj());
             },
             py::arg("done"))
        .def("revert",
             [deep](py::object self) {
                 super_attr(deep, self, "revert")();
                 for (auto record : py::list(self.attr("patches"))) record.attr("execute")();
             })
        .def("to_public", [](py::object self) { return action_public(self, "DeepUpdate"); });
}

}  // namespace

void define_nodes(py::module_ &m) {
    py::object ABC = py::module_::import("abc").attr("ABC");
    py::object Action = m.attr("Action");
    py::object any = core::any_type();
    py::object property = py::module_::import("builtins").attr("property");

    Kind kind(m, "BaseObject", {ABC});
    declare_member_actions(kind, Action);
    declare_deep_update(kind, m, Action);
    kind.node()
        .field("module", any)
        .field("py_obj", any)
        .field("name", any, core::unset_field())
        .attr("TYPE_NAME", py::str("BaseObject"))
        .attr("namespace", py::str(""))
        .def("__post_init__", [](py::object) {})
        .def("format_description", &format_description, py::arg("text"))
        .def("matches",
             [](py::object self, py::object, py::object py_obj) { return NodeView(self).py_obj().is(py_obj); },
             py::arg("sym"), py::arg("py_obj"))
        .attr("fullname", property(py::cpp_function([](py::object) { raise_not_implemented(); }, py::name("fullname"))))
        .def("describe", [](py::object self) { return self.attr("format_description")(NodeView(self).fullname()); })
        .def("describe_highlighted",
             [](py::object self) {
                 return self.attr("format_description")(diagnostics::alias_dotted_name(NodeView(self).fullname()));
             })
        .def("public_kwargs", &public_kwargs, py::arg("public_cls"))
        .def_classmethod("build", [](py::object cls, py::args args, py::kwargs kwargs) { return cls(*args, **kwargs); })
        .def("to_public", [](py::object self) { return self.attr("public_kwargs")(public_class("Object")); })
        .def_property_readonly("relative_name", &relative_name)
        .def_classmethod("is_primitive", &is_primitive, py::arg("cls"), py::arg("value"))
        .def("__repr__", [](py::object self) { return self.attr("describe")(); })
        .def("__eq__", [](py::object self, py::object other) { return node_equals(self, other); })
        .def_classmethod("is_candidate",
                         [](py::object, py::object, py::object, py::object) -> bool { raise_not_implemented(); },
                         py::arg("cls"), py::arg("sym"), py::arg("py_obj"), py::arg("container") = py::none())
        .def_classmethod("parent_kinds", [](py::object) -> py::list { raise_not_implemented(); });
    py::object BaseObject = kind.build();
    m.attr("T") = py::module_::import("typing").attr("TypeVar")("T", py::arg("bound") = BaseObject);
}

}  // namespace trellic::objects

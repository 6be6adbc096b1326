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
#include "trellic/utils/code.h"

#include <unordered_map>
#include <vector>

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
    // A module's node is its own module (asked for each member of the module,
    // when its tree is built and compared): nothing is left of its full name.
    if (NodeView(self).module().is(self)) return py::str("");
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

// ---------------------------------------------------------------------------
// Trees let go of

namespace {

// The nodes of a tree that a reload let go of, and the objects that link them:
// each node's attribute dictionary and its `children` dictionary.
struct TreeParts {
    std::vector<PyObject *> nodes;  // borrowed, parents before their children
    std::unordered_map<PyObject *, Py_ssize_t> outside;  // every part -> references from outside the parts
};

void add_part(TreeParts &parts, PyObject *part) { parts.outside.emplace(part, Py_REFCNT(part)); }

void add_node(TreeParts &parts, std::vector<PyObject *> &pending, PyObject *node) {
    if (parts.outside.count(node)) return;
    add_part(parts, node);
    parts.nodes.push_back(node);
    PyObject **dict = _PyObject_GetDictPtr(node);
    if (!dict || !*dict) return;
    add_part(parts, *dict);
    PyObject *children = PyDict_GetItemWithError(*dict, node_fields::children.name());
    if (!children || !PyDict_CheckExact(children)) return;
    add_part(parts, children);
    Py_ssize_t at = 0;
    PyObject *key = nullptr, *child = nullptr;
    while (PyDict_Next(children, &at, &key, &child)) pending.push_back(child);
}

int count_inside(PyObject *referent, void *arg) {
    auto &outside = static_cast<TreeParts *>(arg)->outside;
    auto found = outside.find(referent);
    if (found != outside.end()) --found->second;
    return 0;
}

bool weakly_referenced(PyObject *obj) {
    Py_ssize_t offset = Py_TYPE(obj)->tp_weaklistoffset;
    return offset > 0 && *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + offset) != nullptr;
}

// Clears the fields of the nodes of the tree of `root`,
// children before their parents, when nothing outside the tree refers to any
// of them: a node's parent, children and module links make every tree a nest of
// cycles, which would wait for a collection of the generation it reached, and
// cleared, each node goes as soon as the last reference to it does. What is
// reachable is found as the collector finds it: a part whose reference count
// is larger than the references that the other parts (and the caller, of
// `root`) hold is held from outside. A tree that something still holds, or
// that is weakly referenced (a weak reference could hand out a cleared node), is
// left as it is, to the collector. The nodes' live objects are only let go of,
// never changed.
bool clear_if_unreachable(py::handle root) {
    py::handle BaseObject = base_class("BaseObject");
    TreeParts parts;
    std::vector<PyObject *> pending;
    pending.push_back(root.ptr());
    while (!pending.empty()) {
        PyObject *node = pending.back();
        pending.pop_back();
        if (!is_instance(node, BaseObject)) return true;  // not a tree of nodes alone: left to the collector
        add_node(parts, pending, node);
    }
    --parts.outside[root.ptr()];  // the caller's reference
    for (auto &[part, count] : parts.outside) {
        (void)count;
        if (PyObject_IS_GC(part) && Py_TYPE(part)->tp_traverse) Py_TYPE(part)->tp_traverse(part, count_inside, &parts);
    }
    for (auto &[part, count] : parts.outside)
        if (count > 0 || weakly_referenced(part)) return false;
    // Unreachable: no other thread can come by them, and the program's threads
    // get their turns between the pieces.
    std::vector<py::object> held;
    held.reserve(parts.nodes.size());
    for (PyObject *node : parts.nodes) held.push_back(py::reinterpret_borrow<py::object>(node));
    parts = TreeParts();
    for (auto node = held.rbegin(); node != held.rend(); ++node) {
        PyObject **dict = _PyObject_GetDictPtr(node->ptr());
        if (dict && *dict) PyDict_Clear(*dict);
        utils::let_other_threads_run();
    }
    while (!held.empty()) {
        held.pop_back();
        utils::let_other_threads_run();
    }
    return true;
}

// A tree is kept for its turn by a weak reference, so that it goes as soon as
// its last holder does, as without the turn. A tree still held when its turn
// came (the tool keeps the last applied reload's journal, and with it the new
// version's tree, until the next reload is applied) is tried again at the end
// of the next reloads, a few times, then left to the collector.
struct Held {
    py::object weak;
    int tries;
};
constexpr int kTries = 3;

std::vector<Held> &held_trees() {
    static auto &trees = immortal<std::vector<Held>>();  // never freed at exit
    return trees;
}

void clear_in_turn(Held *held) {
    PyObject *target = PyWeakref_GetObject(held->weak.ptr());
    if (target == Py_None) return;  // freed meanwhile
    py::object tree = py::reinterpret_borrow<py::object>(target);
    held->weak = py::object();  // the tree's other weak references, if any, still count
    if (clear_if_unreachable(tree) || held->tries + 1 >= kTries) return;
    py::object weak = py::reinterpret_steal<py::object>(PyWeakref_NewRef(tree.ptr(), nullptr));
    if (!weak) throw py::error_already_set();
    held_trees().push_back(Held{std::move(weak), held->tries + 1});
}

void free_in_turn(Held held) {
    utils::free_later(std::shared_ptr<void>(new Held(std::move(held)), [](Held *tree) {
        // Freed by `utils::free_deferred`, with the interpreter held. No error
        // leaves a deleter: a tree that could not be walked is left to the collector.
        try {
            clear_in_turn(tree);
        } catch (py::error_already_set &) {
        }
        delete tree;
    }));
}

void free_node_later(py::handle node) {
    if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(node.ptr()))) return;
    py::object weak = py::reinterpret_steal<py::object>(PyWeakref_NewRef(node.ptr(), nullptr));
    if (!weak) throw py::error_already_set();
    free_in_turn(Held{std::move(weak), 0});
}

}  // namespace

void free_tree_later(py::handle root) {
    // The trees that earlier reloads found held have their turn at this one's end too.
    std::vector<Held> again;
    again.swap(held_trees());
    for (Held &tree : again) free_in_turn(std::move(tree));
    if (!PyDict_CheckExact(root.ptr())) return free_node_later(root);
    Py_ssize_t at = 0;
    PyObject *key = nullptr, *child = nullptr;
    while (PyDict_Next(root.ptr(), &at, &key, &child)) free_node_later(child);
}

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

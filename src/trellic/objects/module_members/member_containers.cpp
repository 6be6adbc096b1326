// The kinds of values that hold other values:
//   Dictionary      any dictionary, patched item by item in place, so every
//                   holder of the dictionary object sees the new items;
//   DictionaryItem  one of its items, named by the text of its key;
//   HeavyObject     the base of kinds for values that must be compared by a
//                   rule of their own (data frames);
//   Iterable        the base of the sequence kinds, whose elements are named
//                   by position;
//   List            a list, compared as a whole and refilled in place;
//   Tuple           a tuple, which cannot change in place: it is replaced
//                   wherever it is referenced.
// Before a new value is stored into the running program it is re-pointed at
// the running objects (`relink`): the elements of a sequence are rebuilt from
// their nodes.
#include <vector>

#include "trellic/core/record.h"
#include "trellic/objects/base.h"
#include "trellic/objects/members_internal.h"
#include "trellic/objects/module_members.h"
#include "trellic/objects/module_members/index.h"
#include "trellic/submodules.h"

namespace trellic::objects {

namespace {

py::str key_text(py::handle key) {
    py::object text = py::repr(key);
    return text.attr("replace")(".", "_").attr("replace")("'", "\"");
}

// Items are matched by name, and a reference or a sequence under a key is named
// by the key itself while a plain item is named by its key text: the new
// version's node of a key that the running dictionary has takes the running
// node's name, so that a value that changes kind under its key is compared
// with the running one (and not added and then deleted, which lost the key).
void match_keys(py::object self, py::object new_) {
    py::dict old_children = NodeView(self).children(), new_children = NodeView(new_).children();
    py::dict old_by_key;
    for (auto item : old_children) old_by_key[NodeView(item.second).sym()] = item.first;
    py::dict renamed;
    bool changed = false;
    for (auto item : new_children) {
        py::object child = py::reinterpret_borrow<py::object>(item.second);
        py::object key = NodeView(child).sym();
        py::object name = py::reinterpret_borrow<py::object>(item.first);
        if (old_by_key.contains(key) && !py::object(old_by_key[key]).equal(name)) {
            name = old_by_key[key];
            NodeView(child).set_name(name);
            changed = true;
        }
        renamed[name] = child;
    }
    if (changed) {
        new_children.clear();
        for (auto item : renamed) new_children[item.first] = item.second;
    }
}

void declare_dictionaries(py::module_ &m) {
    py::object any = core::any_type();
    Kind dictionary(m, "Dictionary", {base_class("Container")});
    const ClassRef &cls = dictionary.ref();
    dictionary.type_name("Dictionary")
        .weight(py::int_(30))
        .parent_kinds([] { return kinds_list({base_class("Container")}); })
        .is_candidate([](py::handle, py::handle, py::handle py_obj, py::handle) { return PyDict_Check(py_obj.ptr()) != 0; });
    dictionary.node()
        .field("source_symbol", any, core::unset_field())
        .def("__post_init__",
             [cls](py::object self) {
                 super_attr(cls, self, "__post_init__")();
                 if (is_instance(NodeView(self).parent(), cls.get()))
                     NodeView(self).set_name(key_text(NodeView(self).sym()));
             })
        .def("members", [](py::object self) { return NodeView(self).py_obj(); })
        .def("set_member",
             [](py::object self, py::object child) {
                 relink(child, self);
                 py::object live = NodeView(self).py_obj();
                 if (PyObject_SetItem(live.ptr(), NodeView(child).sym().ptr(), NodeView(child).py_obj().ptr()) < 0)
                     throw py::error_already_set();
             },
             py::arg("child"))
        .def("remove_member",
             [](py::object self, py::object child) {
                 if (PyObject_DelItem(NodeView(self).py_obj().ptr(), NodeView(child).sym().ptr()) < 0)
                     throw py::error_already_set();
             },
             py::arg("child"))
        // Items are matched by key text; a dictionary whose name now holds
        // another kind of container (a list, a tuple) is refused like one that
        // now holds a plain value.
        .def("compare",
             [cls](py::object self, py::object new_) -> py::object {
                 if (!is_instance(new_, cls.get())) return kind_change_actions(self, new_);
                 match_keys(self, new_);
                 return super_attr(cls, self, "compare")(new_);
             },
             py::arg("new"))
        .def("to_public", [](py::object self) { return public_twin(self, "Dictionary"); });
    py::object Dictionary = dictionary.build(member_record_options());
    publish_member_class("Dictionary", Dictionary);

    Kind item(m, "DictionaryItem", {member_class("Variable")});
    const ClassRef &item_cls = item.ref();
    item.type_name("DictionaryItem")
        .weight(py::int_(20))
        .parent_kinds([] { return member_kinds({"Dictionary"}); });
    item.node()
        .def("__post_init__",
             [item_cls](py::object self) {
                 super_attr(item_cls, self, "__post_init__")();
                 NodeView(self).set_name(key_text(NodeView(self).sym()));
             })
        .def_classmethod("key_text", [](py::object, py::object key) { return key_text(key); }, py::arg("cls"),
                         py::arg("key"))
        // The usage search looks for the dictionary, never the single item.
        .def("qualified_name", [](py::object self) { return NodeView(self).parent().attr("qualified_name")(); });
    publish_member_class("DictionaryItem", item.build(member_record_options()));
}

// The elements of a sequence rebuilt from their nodes, each re-pointed at the
// running program first. An element without a node (the sequence itself)
// stays as it is.
std::vector<py::object> relinked_elements(py::handle node, py::handle container, py::handle elements) {
    static PyObject *const py_obj = node_fields::py_obj.name();
    py::dict children = NodeView(node).children();
    std::vector<py::object> out;
    Py_ssize_t index = 0;
    for (py::handle element : elements) {
        py::str position(std::to_string(index++));
        if (!children.contains(position)) {
            out.push_back(py::reinterpret_borrow<py::object>(element));
            continue;
        }
        py::object child = children[position];
        relink(child, container);
        out.push_back(get_attr(child, py_obj));
    }
    return out;
}

// Whether the node's tuple may be held by what has nothing to do with its
// name, so that replacing it everywhere would change unrelated values: the
// empty tuple (one object for the whole interpreter, `__slots__ = ()` of every
// class that has none), a constant the compiler merged with an equal one of the
// same file (another name of the module, a class attribute), or a tuple that
// another module's namespace holds (whose own it may be: `X = other.T`).
bool shared_tuple(py::handle node) {
    py::object tuple = NodeView(node).py_obj();
    if (py::len(tuple) == 0) return true;
    NodeView module = NodeView(node).module();
    for (auto item : py::dict(module.attr("collect_descendants")()))
        if (!item.second.is(node) && NodeView(item.second).py_obj().is(tuple)) return true;
    py::object own = module.py_obj();
    py::dict modules = py::module_::import("sys").attr("modules");
    for (auto item : py::dict(modules.attr("copy")())) {
        if (item.second.is(own) || !PyModule_Check(item.second.ptr())) continue;
        PyObject *names = PyModule_GetDict(item.second.ptr());
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(names, &pos, &key, &value))
            if (value == tuple.ptr()) return true;
    }
    return false;
}

void refill(py::handle live, const std::vector<py::object> &elements) {
    py::list items;
    for (const py::object &e : elements) items.append(e);
    py::reinterpret_borrow<py::object>(live).attr("clear")();
    py::reinterpret_borrow<py::object>(live).attr("extend")(items);
}

void declare_sequences(py::module_ &m) {
    py::object any = core::any_type();
    py::object ABC = py::module_::import("abc").attr("ABC");
    py::object options = member_record_options();

    Kind heavy(m, "HeavyObject", {base_class("Object"), ABC});
    heavy.weight(py::int_(100));
    publish_member_class("HeavyObject", heavy.build(options));

    Kind iterable(m, "Iterable", {base_class("Container"), ABC});
    iterable.type_name("Iterable").parent_kinds([] { return kinds_list({base_class("Container")}); });
    // Refills the running sequence in place with the new version's elements,
    // re-pointed at the running program.
    iterable.action("Update")
        .field("old_items", any, core::unset_field())
        .def("execute",
             [](py::object self, py::object done) {
                 journal(self, done);
                 NodeView obj = ActionView(self).obj();
                 NodeView new_ = ActionView(self).new_();
                 py::object live = obj.py_obj();
                 PyObject *copy = PySequence_GetSlice(live.ptr(), 0, PY_SSIZE_T_MAX);
                 if (!copy) throw py::error_already_set();
                 self.attr("old_items") = py::reinterpret_steal<py::object>(copy);
                 live.attr("clear")();
                 relink(new_, obj.module());
                 live.attr("extend")(new_.py_obj());
             },
             py::arg("done"));
    iterable.node()
        .def("members",
             [](py::object self) {
                 py::dict out;
                 Py_ssize_t index = 0;
                 for (py::handle element : NodeView(self).py_obj()) out[py::str(std::to_string(index++))] = element;
                 return out;
             })
        .def("to_public", [](py::object self) { return public_twin(self, "Iterable"); });
    py::object Iterable = iterable.build(options);
    publish_member_class("Iterable", Iterable);

    Kind list(m, "List", {Iterable});
    const ClassRef &list_cls = list.ref();
    const ClassRef &list_update = list.action_ref("Update");
    list.type_name("List").is_candidate(
        [](py::handle, py::handle, py::handle py_obj, py::handle) { return PyList_Check(py_obj.ptr()) != 0; });
    list.action("Update").def("revert", [list_update](py::object self) {
        super_attr(list_update, self, "revert")();
        py::dict state = self.attr("__dict__");
        if (!state.contains("old_items")) return;  // the live list was not touched
        py::object live = ActionView(self).obj().py_obj();
        live.attr("clear")();
        live.attr("extend")(state["old_items"]);
    });
    list.node()
        .def("relink",
             [](py::object self, py::object container) {
                 py::object live = NodeView(self).py_obj();
                 refill(live, relinked_elements(self, container, py::list(live)));
             },
             py::arg("container"))
        .def("compare",
             [list_cls](py::object self, py::object new_) {
                 if (!is_instance(new_, list_cls.get())) return kind_change_actions(self, new_);
                 py::list out = self.attr("update_actions")(new_);
                 if (py::len(out) > 0) extend(out, self.attr("find_uses")());
                 return out;
             },
             py::arg("new"))
        .def("to_public", [](py::object self) { return public_twin(self, "List"); });
    publish_member_class("List", list.build(options));

    Kind tuple(m, "Tuple", {Iterable});
    const ClassRef &tuple_cls = tuple.ref();
    tuple.type_name("Tuple").is_candidate(
        [](py::handle, py::handle, py::handle py_obj, py::handle) { return PyTuple_Check(py_obj.ptr()) != 0; });
    // A tuple that others share changes under its own name only (see shared_tuple).
    tuple.action("Update").def(
        "execute",
        [](py::object self, py::object done) {
            journal(self, done);
            apply_change(self,
                         [&] { required_parent(ActionView(self).obj()).attr("set_member")(ActionView(self).new_()); });
        },
        py::arg("done"));
    // Replaces the old tuple wherever it is referenced by the new one, its
    // elements first re-pointed at the running program.
    tuple.action("DeepUpdate")
        .def("execute",
             [](py::object self, py::object done) {
                 journal(self, done);
                 NodeView obj = ActionView(self).obj();
                 NodeView new_ = ActionView(self).new_();
                 relink(new_, obj.module());
                 self.attr("patch_referrers")(obj.py_obj(), new_.py_obj());
             },
             py::arg("done"));
    tuple.node()
        .def("relink",
             [](py::object self, py::object container) {
                 base_class("Object").attr("relink")(self, container);
                 py::object live = NodeView(self).py_obj();
                 std::vector<py::object> elements = relinked_elements(self, container, live);
                 py::tuple rebuilt(elements.size());
                 for (size_t i = 0; i < elements.size(); ++i) rebuilt[i] = elements[i];
                 int differs = PyObject_RichCompareBool(live.ptr(), rebuilt.ptr(), Py_NE);
                 if (differs < 0) throw py::error_already_set();
                 if (differs) NodeView(self).set_py_obj(rebuilt);
             },
             py::arg("container"))
        // A tuple equal to its new version keeps its object (and the running
        // objects it holds). A changed tuple of the module's own takes the old
        // one's place everywhere; a shared one is rebound under its name, and
        // the modules that import it take the new one.
        .def("compare",
             [tuple_cls](py::object self, py::object new_) {
                 if (!is_instance(new_, tuple_cls.get())) return kind_change_actions(self, new_);
                 py::list out;
                 if (truthy(self.attr("values_equal")(new_))) return out;
                 if (shared_tuple(self)) {
                     out.append(py::type::of(self).attr("Update")(py::arg("obj") = self, py::arg("new") = new_));
                     extend(out, self.attr("find_uses")());
                     return out;
                 }
                 out.append(py::type::of(self).attr("DeepUpdate")(py::arg("obj") = self, py::arg("new") = new_));
                 return out;
             },
             py::arg("new"))
        .def("to_public", [](py::object self) { return public_twin(self, "Tuple"); });
    publish_member_class("Tuple", tuple.build(options));
}

}  // namespace

void define_member_containers(py::module_ &m) {
    declare_dictionaries(m);
    declare_sequences(m);
}

void define_module_member_exports(py::module_ &m) {
    py::list all;
    for (const char *name : {"Reference", "Function", "CachedFunction", "Lambda", "Dictionary", "DictionaryItem",
                             "Variable", "All", "Import", "HeavyObject", "Iterable", "List", "Tuple",
                             "DecoratedFunction", "MockedFunction", "DecoratedFunctionObject"})
        all.append(name);
    m.attr("__all__") = all;
}

}  // namespace trellic::objects

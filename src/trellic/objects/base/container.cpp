// `Container`: a node whose live object holds other live objects as members.
// It builds its part of the tree (each member gets a node of the heaviest kind
// that the kind registry allows here and that accepts it), offers lookups and
// flat views of its subtree, writes members back into its live object, and
// compares itself with its new version by member name.
#include <Python.h>

#include <unordered_map>

#include "trellic/core/record.h"
#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/diagnostics/handled_exception.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/objects/base/index.h"
#include "trellic/objects/internal.h"
#include "trellic/submodules.h"
#include "trellic/objects/members_internal.h"
#include "trellic/utils/code.h"

namespace trellic::objects {

namespace {

// Methods of Container that the tree builder calls directly while a kind has
// not replaced them.
struct ContainerMethods {
    OwnMethod create_child{"create_child"}, include_member{"include_member"}, add_child{"add_child"},
        build_children{"build_children"}, child_kinds{"child_kinds"}, compare{"compare"}, dump{"dump"};
};

ContainerMethods &own() {
    static ContainerMethods &methods = immortal<ContainerMethods>();
    return methods;
}

py::object child_kinds(py::object self);

py::object container_class() { return base_class("Container"); }

// A member whose node can't be built (a `def` that a later star import
// replaced with a C function, a decorated function that is an instance of a
// `__slots__` class): an opaque node that keeps the running object, so that one
// such member does not leave the rest of its container unbuilt. The tool's own
// errors, and every error in the integration build, still propagate.
py::object opaque_child(py::object self, py::object sym, py::object value, py::error_already_set &error) {
    if (!error.matches(PyExc_Exception) || error.matches(diagnostics::error_type("ToolError")) || integration_build())
        throw;
    {
        diagnostics::HandlingException handling(diagnostics::exception_value(error));
        py::dict data;
        data["member"] =
            diagnostics::alias_dotted_name(py::str(text_of(NodeView(self).fullname()) + "." + text_of(str_of(sym))));
        diagnostics::log_warning(py::str("Member kept as an opaque value"), data, /*include_traceback=*/true);
    }
    return trellic::import("objects.module_members")
        .attr("Opaque")(py::arg("module") = NodeView(self).module(), py::arg("py_obj") = value, py::arg("sym") = sym,
                        py::arg("parent") = self);
}

// Calls `visit(live object, child)` for each child of a children dictionary, in
// order, until it returns true; returns that child, or a null handle.
template <class Visit>
py::handle visit_children(py::handle children, Visit visit) {
    static PyObject *const py_obj = node_fields::py_obj.name();
    Py_ssize_t pos = 0;
    PyObject *key, *child;
    while (PyDict_Next(children.ptr(), &pos, &key, &child)) {
        PyObject *live = PyObject_GetAttr(child, py_obj);
        if (!live) throw py::error_already_set();
        Py_DECREF(live);  // the child keeps it
        if (visit(live, child)) return child;
    }
    return py::handle();
}

// While a tree is being built, every member asks whether another node already
// holds its object (`Reference.is_candidate`), and the scan of the children
// made building a container quadratic in its size. During a build each
// container's children are indexed by their live object's identity. An index
// stays exact as long as the children dictionary did not change behind it: it
// records the dictionary's version tag, `add_child` carries it along, any
// other change makes it rebuilt at the next lookup. The children's live
// objects are fixed while the tree is built (they are set when the node is
// made), which is why the index lives only as long as the outermost build.
class ChildIndexes {
public:
    struct Index {
        py::object children;  // keeps the indexed dictionary (and so its values) alive
        uint64_t version = 0;
        std::unordered_map<PyObject *, PyObject *> first;  // live object -> first child holding it
    };

    static bool active() { return depth_ > 0; }

    // The index of `container` over its `children` dictionary, up to date.
    static Index &of(py::handle container, py::handle children) {
        Index &index = (*table_)[container.ptr()];
        if (!index.children.is(children) || index.version != version_of(children)) rebuild(index, children);
        return index;
    }

    // Whether `container`'s index was up to date before the dictionary took a new entry.
    static Index *current(py::handle container, py::handle children) {
        auto found = table_->find(container.ptr());
        if (found == table_->end()) return nullptr;
        Index &index = found->second;
        if (!index.children.is(children) || index.version != version_of(children)) return nullptr;
        return &index;
    }

    static uint64_t version_of(py::handle dict) { return dictionary_version(dict.ptr()); }

    // Scopes one build; the outermost owns the indexes.
    class Scope {
    public:
        Scope() {
            if (depth_++ == 0) table_ = new Table();
        }
        ~Scope() {
            if (--depth_ == 0) {
                delete table_;
                table_ = nullptr;
            }
        }
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;
    };

private:
    // Keys are containers kept alive by the build that indexes them.
    using Table = std::unordered_map<PyObject *, Index>;

    static void rebuild(Index &index, py::handle children) {
        index.first.clear();
        visit_children(children, [&](PyObject *live, PyObject *child) {
            index.first.emplace(live, child);
            return false;
        });
        index.children = py::reinterpret_borrow<py::object>(children);
        index.version = version_of(children);
    }

    static thread_local int depth_;
    static thread_local Table *table_;
};

thread_local int ChildIndexes::depth_ = 0;
thread_local ChildIndexes::Table *ChildIndexes::table_ = nullptr;

// Without dictionary versions the children are scanned.
constexpr bool indexable = kDictionaryVersions;

// The kind of the node a member gets: the highest weight among the kinds that
// accept it; among equal weights the kind listed last. A null object when none
// does. A `left_out` kind is not asked.
py::object chosen_kind(py::object self, py::object sym, py::object py_obj, py::handle left_out = py::handle()) {
    static PyObject *const child_kinds_name = interned("child_kinds");
    py::object kinds;
    if (own().child_kinds.in(self)) kinds = child_kinds(self);
    else if (KindsRule rule = own_child_kinds_of(self)) kinds = rule(self);
    else kinds = get_attr(self, child_kinds_name);
    std::vector<py::object> candidates;
    for (py::handle kind : kinds)
        if (!kind.is(left_out) && kind_is_candidate(kind, sym, py_obj, self))
            candidates.push_back(py::reinterpret_borrow<py::object>(kind));
    if (candidates.empty()) return py::object();
    py::object best = candidates[0];
    py::object best_weight = kind_weight(best);
    for (size_t i = 1; i < candidates.size(); ++i) {
        py::object weight = kind_weight(candidates[i]);
        int not_lower = PyObject_RichCompareBool(weight.ptr(), best_weight.ptr(), Py_GE);
        if (not_lower < 0) throw py::error_already_set();
        if (not_lower) {
            best = candidates[i];
            best_weight = weight;
        }
    }
    return best;
}

py::object create_of_kind(py::object self, py::object kind, py::object sym, py::object py_obj) {
    try {
        return kind_create(kind, sym, py_obj, self);
    } catch (py::error_already_set &e) {
        return opaque_child(self, sym, py_obj, e);
    }
}

py::object create_child(py::object self, py::object sym, py::object py_obj) {
    py::object kind = chosen_kind(self, sym, py_obj);
    if (!kind) return py::none();
    return create_of_kind(self, kind, sym, py_obj);
}

void add_child(py::object self, py::object child) {
    if (child.is_none()) {
        diagnostics::log_error(py::str("Attempted to add None as child"));
        return;
    }
    static PyObject *const children = node_fields::children.name(), *const name = node_fields::name.name(),
                           *const py_obj = node_fields::py_obj.name();
    py::object held = get_attr(self, children);
    ChildIndexes::Index *index = nullptr;
    Py_ssize_t before = 0;
    if (indexable && ChildIndexes::active() && PyDict_CheckExact(held.ptr())) {
        index = ChildIndexes::current(self, held);
        before = PyDict_GET_SIZE(held.ptr());
    }
    if (PyObject_SetItem(held.ptr(), get_attr(child, name).ptr(), child.ptr()) < 0) throw py::error_already_set();
    // A new name goes last, so an object held before keeps its first holder; a
    // replaced entry leaves the index to be rebuilt.
    if (index && PyDict_GET_SIZE(held.ptr()) == before + 1) {
        index->first.emplace(get_attr(child, py_obj).ptr(), child.ptr());
        index->version = ChildIndexes::version_of(held);
    }
}

void build_children(py::object self) {
    ChildIndexes::Scope indexing;
    note_build(self);
    static PyObject *const members_name = interned("members"), *const py_obj = node_fields::py_obj.name();
    py::object members = call(get_attr(self, members_name), {});
    py::object live = get_attr(self, py_obj);
    py::object Container = container_class();
    bool own_filter = own().include_member.in(self);
    FilterRule filter = own_filter ? nullptr : own_filter_of(self);
    bool own_create = own().create_child.in(self);
    bool own_add = own().add_child.in(self);
    // A snapshot of the entries: building a child may run code that changes the members.
    std::vector<std::pair<py::object, py::object>> entries;
    if (PyDict_CheckExact(members.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key, *val;
        while (PyDict_Next(members.ptr(), &pos, &key, &val))
            entries.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(val));
    } else {
        for (py::handle item : py::list(members.attr("items")())) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            entries.emplace_back(pair[0], pair[1]);
        }
    }
    for (auto &[sym, value] : entries) {
        utils::let_other_threads_run();
        if (!own_filter && (filter ? filter(self, sym, value) : truthy(self.attr("include_member")(sym, value))))
            continue;
        if (value.is(live)) continue;
        py::object child;
        if (own_create) {
            // A node of the module's former running tree that the build would make again as it is.
            py::object reused = reused_before_choice(self, sym, value);
            py::object kind = reused ? py::object() : chosen_kind(self, sym, value);
            if (!reused && !kind) continue;
            if (reused || (reused = reused_child(self, sym, value, kind))) {
                if (own_add) add_child(self, reused);
                else self.attr("add_child")(reused);
                continue;
            }
            child = create_of_kind(self, kind, sym, value);
        } else {
            child = self.attr("create_child")(py::arg("sym") = sym, py::arg("py_obj") = value);
        }
        if (child.is_none()) continue;
        if (own_add) add_child(self, child);
        else self.attr("add_child")(child);
        if (is_instance(child, Container)) {
            if (own().build_children.in(child)) build_children(child);
            else child.attr("build_children")();
        }
    }
}

py::object find_by_path(py::object self, py::object path) {
    py::object Container = container_class();
    py::object current = self;
    for (py::handle name : path.attr("split")(".")) {
        if (!is_instance(current, Container)) return py::none();
        py::dict children = NodeView(current).children();
        if (!children.contains(name)) return py::none();
        current = children[name];
    }
    return current;
}

py::list tree_lines(py::object self) {
    py::object Container = container_class();
    py::list out;
    for (py::handle child : py::list(py::dict(NodeView(self).children()).attr("values")())) {
        out.append(py::str(text_of(NodeView(child).fullname()) + ": " + text_of(child.attr("TYPE_NAME"))));
        if (is_instance(child, Container)) extend(out, child.attr("tree_lines")());
    }
    return out;
}

py::dict collect_descendants(py::object self) {
    py::object Container = container_class();
    py::dict out;
    for (py::handle child : py::list(py::dict(NodeView(self).children()).attr("values")())) {
        out[NodeView(child).fullname()] = child;
        if (is_instance(child, Container)) {
            py::object below = child.attr("collect_descendants")();
            for (py::handle item : below.attr("items")()) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                out[pair[0]] = pair[1];
            }
        }
    }
    return out;
}

py::object resolve_name(py::object self, py::object name) {
    py::dict children = NodeView(self).children();
    if (children.contains(name)) return children[name];
    NodeView parent = NodeView(self).parent();
    if (!parent.is_none()) return parent.attr("resolve_name")(name);
    return py::none();
}

py::object find_by_py_obj(py::object self, py::object obj) {
    if (NodeView(self).py_obj().is(obj)) return self;
    py::handle child = child_holding(self, obj);
    if (child) return py::reinterpret_borrow<py::object>(child);
    NodeView parent = NodeView(self).parent();
    if (!parent.is_none()) return parent.attr("find_by_py_obj")(obj);
    return py::none();
}

py::object find_descendant(py::object self, py::object sym, py::object py_obj) {
    py::object Container = container_class();
    py::list children = py::dict(NodeView(self).children()).attr("values")();
    for (py::handle child : children)
        if (truthy(child.attr("matches")(sym, py_obj))) return py::reinterpret_borrow<py::object>(child);
    for (py::handle child : children) {
        if (!is_instance(child, Container)) continue;
        py::object found = child.attr("find_descendant")(sym, py_obj);
        if (is_instance(found, base_class("BaseObject"))) return found;
    }
    return py::none();
}

void set_member(py::object self, py::object child) {
    child.attr("relink")(self);
    py::setattr(NodeView(self).py_obj(), NodeView(child).name(), NodeView(child).py_obj());
}

void remove_member(py::object self, py::object child) { py::delattr(NodeView(self).py_obj(), NodeView(child).name()); }

py::object dump(py::object self, py::object name) {
    py::object relative = node_relative_name(self);
    if (!truthy(relative)) return name;
    return py::str(text_of(relative) + "." + text_of(name));
}

py::object child_kinds(py::object self) {
    static PyObject *const registry = interned("kind_registry"), *const by_container = interned("kinds_by_container");
    py::object map = get_attr(get_attr(running_core(), registry), by_container);
    PyObject *kinds = PyObject_GetItem(map.ptr(), reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
    if (!kinds) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(kinds);
}

// The "name: Kind" lines of the children, made when the record is shown: the
// names and the node classes are taken now (the nodes are not kept).
py::object member_list(py::handle children) {
    py::dict kinds;
    for (auto item : py::reinterpret_borrow<py::dict>(children))
        kinds[item.first] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(item.second.ptr())));
    return diagnostics::lazy_value([kinds] { return diagnostics::anonymizer().attr("alias_mapping")(kinds); });
}

// The actions that take the running container (this one) to its new version.
py::list compare(py::object self, py::object new_);
py::list compare(py::object self, py::object new_) {
    py::object Container = container_class();
    if (!is_instance(new_, Container)) return kind_change_actions(self, new_);
    static PyObject *const children = node_fields::children.name();
    py::dict old_children = get_attr(self, children), new_children = get_attr(new_, children);
    if (diagnostics::log_enabled(diagnostics::LEVEL_INFO)) {
        py::dict data;
        data["container"] = diagnostics::alias_dotted_name(NodeView(self).fullname());
        data["old"] = member_list(old_children);
        data["new"] = member_list(new_children);
        diagnostics::log_info(py::str("Comparing container objects"), data);
    }

    py::list old_items = old_children.attr("items")(), new_items = new_children.attr("items")();
    py::list out;
    for (py::handle item : new_items) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (!old_children.contains(pair[0])) extend(out, pair[1].attr("add_actions")(py::arg("parent") = self));
    }
    for (py::handle item : old_items) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (!new_children.contains(pair[0]) && !keeps_unmatched_value(pair[1], new_))
            extend(out, pair[1].attr("delete_actions")());
    }
    py::object Foreigner = base_class("Foreigner");
    for (py::handle item : old_items) {
        // Comparing a large module takes long; the program is not changed yet.
        utils::let_other_threads_run();
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (!new_children.contains(pair[0])) continue;
        py::object old_child = pair[1];
        if (old_child.is(self)) continue;
        py::object new_child = new_children[pair[0]];
        // A value whose statements the save left as they were keeps the running
        // program's object, whatever its new version holds.
        if (keeps_running_value(old_child, new_child)) continue;
        if (is_instance(old_child, Foreigner) != is_instance(new_child, Foreigner)) {
            // The name moved between another module's object and one defined here.
            extend(out, old_child.attr("delete_actions")());
            py::object parent = required_parent(old_child);
            extend(out, new_child.attr("add_actions")(py::arg("parent") = parent));
        } else {
            extend(out, own().compare.in(old_child) ? compare(old_child, new_child) : compare_child(old_child, new_child));
        }
    }
    return sort_by_priority(out);
}

}  // namespace

py::object container_dump(py::handle container, py::handle name) {
    py::object self = py::reinterpret_borrow<py::object>(container);
    if (own().dump.in(self)) return dump(self, py::reinterpret_borrow<py::object>(name));
    static PyObject *const dump_name = interned("dump");
    return call(get_attr(self, dump_name), {name});
}

py::object chosen_kind_without(py::handle container, py::handle sym, py::handle value, py::handle left_out) {
    return chosen_kind(py::reinterpret_borrow<py::object>(container), py::reinterpret_borrow<py::object>(sym),
                       py::reinterpret_borrow<py::object>(value), left_out);
}

py::handle child_holding(py::handle container, py::handle value) {
    static PyObject *const children = node_fields::children.name(), *const py_obj = node_fields::py_obj.name();
    py::object held = get_attr(container, children);
    if (!PyDict_Check(held.ptr())) {
        for (py::handle child : py::list(held.attr("values")()))
            if (get_attr(child, py_obj).is(value)) return child;
        return py::handle();
    }
    if (indexable && ChildIndexes::active() && PyDict_CheckExact(held.ptr())) {
        auto &first = ChildIndexes::of(container, held).first;
        auto found = first.find(value.ptr());
        return found == first.end() ? py::handle() : py::handle(found->second);
    }
    return visit_children(held, [&](PyObject *live, PyObject *) { return live == value.ptr(); });
}

void define_container(py::module_ &m) {
    py::object ABC = py::module_::import("abc").attr("ABC");
    py::object any = core::any_type();
    py::object dict = py::module_::import("builtins").attr("dict");

    Kind kind(m, "Container", {m.attr("Object"), ABC});
    const ClassRef &cls = kind.ref();
    kind.type_name("Container").weight(py::int_(50));
    kind.node()
        .field("parent", any)
        .field("children", any, core::late_factory(dict))
        .def("__post_init__", [cls](py::object self) { super_attr(cls, self, "__post_init__")(); })
        .def("create_child", &create_child, py::arg("sym"), py::arg("py_obj"))
        .def("build_children", &build_children)
        .def("add_child", &add_child, py::arg("child"))
        .def("__getitem__", [](py::object self, py::object name) { return NodeView(self).children()[name]; })
        .def("find_by_path", &find_by_path, py::arg("path"))
        .def("tree_lines", &tree_lines)
        .def("collect_descendants", &collect_descendants)
        .def("resolve_name", &resolve_name, py::arg("name"))
        .def("find_by_py_obj", &find_by_py_obj, py::arg("obj"))
        .def("find_descendant", &find_descendant, py::arg("sym"), py::arg("py_obj"))
        .def("members", [](py::object) -> py::object { raise_not_implemented(); })
        .def("compare", &compare, py::arg("new"))
        .def("set_member", &set_member, py::arg("child"))
        .def("remove_member", &remove_member, py::arg("child"))
        .def("dump", &dump, py::arg("name"))
        .def("to_public", [](py::object self) { return self.attr("public_kwargs")(public_class("Container")); })
        .def_property_readonly("child_kinds", &child_kinds)
        .def("include_member", [](py::object, py::object, py::object) { return false; }, py::arg("sym"),
             py::arg("obj"))
        .def("__eq__", [](py::object self, py::object other) { return node_equals(self, other); });
    py::object Container = kind.build();
    for (OwnMethod *method : {&own().create_child, &own().include_member, &own().add_child, &own().build_children,
                              &own().child_kinds, &own().compare, &own().dump})
        method->set(Container);
}

}  // namespace trellic::objects

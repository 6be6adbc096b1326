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

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>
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

// A reload builds two trees of nodes for a module (the running module's and
// the sandbox's), tens of thousands of nodes with their attribute and children
// dictionaries for a large file. A node's parent, children and module links make
// every tree a nest of cycles, so as collector objects each tree would be walked
// by every collection while it lives and freed only by one of the generation it
// reached. Instead the tool keeps each tree from the reload's end on out of the
// collector's generations, holding every node itself (so nothing untracked can be
// lost as a cycle), and frees it by reference counts once it is let go of: its
// nodes' dictionaries are cleared, children first, after a count over its parts
// proves that nothing else refers to any of them. A tree found held goes back to
// the collector at once, held by the tool only weakly (so that it goes as soon
// as its last holder does), and is tried again at the next reloads' ends, a few
// times. The sandbox's tree, which the kept journal holds until the next reload
// begins, is first tried at that reload's end.
//
// The count is the collector's own: a part whose reference count is larger than
// the references the other parts (and the tool) hold is held from outside. It
// runs in pieces with the program's threads' turns between them: only the
// reload thread changes the tool's trees, every part is held meanwhile, and one
// last pass in a single hold takes the reference counts afresh and checks that no
// dictionary of the tree changed since the walk (by its version) and no node got
// another dictionary or a weak reference: a reference the program took meanwhile
// shows as one from outside, and the tree is kept.
struct Tree {
    py::object top;                 // a node, or a dictionary of nodes (a module's children)
    std::vector<py::object> nodes;  // the nodes found at the last walk, held
    py::object owner;               // while it runs: a weak reference to the module node it is the children of
    Py_ssize_t owner_refs = 0;      // references to that node from the tree's parts, at the last walk
    py::object weak;                // a tree found held: a weak reference to its top instead
    int wait = 0;                   // reloads' ends before its first try
    int tries = 0;
    bool walked = false;            // out of the collector's generations
};
constexpr int kTries = 3;
// Dictionary versions tell whether a dictionary changed between two pieces.
constexpr bool kInPieces = PY_VERSION_HEX < 0x030C0000;

std::vector<Tree> &kept_trees() {
    static auto &trees = immortal<std::vector<Tree>>();  // never freed at exit
    return trees;
}

void turn() {
    if (kInPieces) utils::let_other_threads_run();
}

bool weakly_referenced(PyObject *obj) {
    Py_ssize_t offset = Py_TYPE(obj)->tp_weaklistoffset;
    return offset > 0 && *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + offset) != nullptr;
}

// The parts of a tree: its nodes, their attribute dictionaries, their children
// dictionaries (and the top dictionary), each held once.
struct Parts {
    std::vector<py::object> held;
    utils::PointerIndex at;
    std::vector<uint64_t> stamp;     // a dictionary's version, a node's dictionary, at the walk
    std::vector<Py_ssize_t> inside;  // references from the other parts
    std::vector<size_t> nodes;       // parents before their children
    bool only_nodes = true;          // false: something else hangs in a children dictionary

    bool add(PyObject *part, uint64_t stamp_of) {
        if (!at.emplace(part, held.size()).second) return false;
        held.push_back(py::reinterpret_borrow<py::object>(part));
        stamp.push_back(stamp_of);
        return true;
    }
};

bool is_node(PyObject *obj) {
    static PyTypeObject *base = reinterpret_cast<PyTypeObject *>(base_class("BaseObject").ptr());
    // A node's fields live in its attribute dictionary: a kind with slots could
    // hold a part where no dictionary version sees it change.
    return PyObject_TypeCheck(obj, base) && Py_TYPE(obj)->tp_basicsize == base->tp_basicsize;
}

// Walks the tree from `tree.top` and the nodes of its last walk into `parts`.
void walk(const Tree &tree, Parts &parts) {
    std::vector<py::object> pending(tree.nodes.rbegin(), tree.nodes.rend());
    pending.push_back(tree.top);
    auto take_children = [&](PyObject *dict) {
        Py_ssize_t at = 0;
        PyObject *key = nullptr, *child = nullptr;
        while (PyDict_Next(dict, &at, &key, &child)) pending.push_back(py::reinterpret_borrow<py::object>(child));
    };
    size_t count = 0;
    while (!pending.empty()) {
        py::object next = std::move(pending.back());
        pending.pop_back();
        PyObject *obj = next.ptr();
        if (PyDict_CheckExact(obj) && obj == tree.top.ptr()) {
            if (parts.add(obj, dictionary_version(obj))) take_children(obj);
            continue;
        }
        PyObject **dict = is_node(obj) ? _PyObject_GetDictPtr(obj) : nullptr;
        if (!dict || !*dict) {
            parts.only_nodes = false;  // not a tree of nodes alone: left to the collector
            return;
        }
        if (!parts.add(obj, reinterpret_cast<uintptr_t>(*dict))) continue;
        parts.nodes.push_back(parts.held.size() - 1);
        parts.add(*dict, dictionary_version(*dict));
        PyObject *children = PyDict_GetItemWithError(*dict, node_fields::children.name());
        if (children && PyDict_CheckExact(children) && parts.add(children, dictionary_version(children)))
            take_children(children);
        if (++count % 512 == 0) turn();
    }
}

int count_inside(PyObject *referent, void *arg) {
    auto *parts = static_cast<Parts *>(arg);
    if (size_t *found = parts->at.find(referent)) ++parts->inside[*found];
    return 0;
}

// Whether nothing but the parts (and `parts.held`) refers to any part now.
bool unreachable(Parts &parts) {
    for (size_t i = 0; i < parts.held.size(); ++i) {
        PyObject *part = parts.held[i].ptr();
        if (Py_REFCNT(part) != parts.inside[i] + 1) return false;
        if (PyDict_CheckExact(part)) {
            if (dictionary_version(part) != parts.stamp[i]) return false;
        } else {
            PyObject **dict = _PyObject_GetDictPtr(part);
            if (weakly_referenced(part) || !dict || reinterpret_cast<uintptr_t>(*dict) != parts.stamp[i])
                return false;
        }
    }
    return true;
}

void set_tracked(const std::vector<py::object> &objects, bool tracked) {
    for (const py::object &obj : objects) {
        PyObject *o = obj.ptr();
        if (!PyObject_IS_GC(o) || PyObject_GC_IsTracked(o) == tracked) continue;
        if (tracked) PyObject_GC_Track(o);
        else PyObject_GC_UnTrack(o);
    }
}

// Frees the trees together when nothing else refers to any of their parts;
// false, the trees left as they were, when something does.
bool free_if_unreachable(const std::vector<Tree *> &trees) {
    Parts parts;
    for (Tree *tree : trees) {
        walk(*tree, parts);
        if (!parts.only_nodes) return false;
    }
    parts.inside.assign(parts.held.size(), 0);
    for (size_t i = 0; i < parts.held.size(); ++i) {
        PyObject *part = parts.held[i].ptr();
        if (PyObject_IS_GC(part) && Py_TYPE(part)->tp_traverse) Py_TYPE(part)->tp_traverse(part, count_inside, &parts);
        if (i % 2048 == 2047) turn();
    }
    // The trees' own holds go for the last pass; `parts.held` keeps every one
    // of them alive meanwhile (the walk reached each).
    std::vector<std::pair<PyObject *, std::vector<PyObject *>>> had;
    for (Tree *tree : trees) {
        had.emplace_back(tree->top.ptr(), std::vector<PyObject *>());
        for (const py::object &node : tree->nodes) had.back().second.push_back(node.ptr());
        tree->top = py::object();
        tree->nodes.clear();
    }
    if (!unreachable(parts)) {
        for (size_t i = 0; i < trees.size(); ++i) {
            trees[i]->top = py::reinterpret_borrow<py::object>(had[i].first);
            for (PyObject *node : had[i].second) trees[i]->nodes.push_back(py::reinterpret_borrow<py::object>(node));
        }
        return false;
    }
    // Unreachable: no other thread can come by them (untracked, not even
    // through the collector's lists), and the program's threads get their turns
    // between the pieces. The nodes' live objects are only let go of, never changed.
    set_tracked(parts.held, false);
    std::vector<py::object> held = std::move(parts.held);
    std::vector<size_t> nodes = std::move(parts.nodes);
    parts = Parts();
    std::vector<py::object> values;  // a node's fields, one node at a time
    for (auto node = nodes.rbegin(); node != nodes.rend(); ++node) {
        PyObject **dict = _PyObject_GetDictPtr(held[*node].ptr());
        if (!dict || !*dict) continue;
        values.clear();
        Py_ssize_t at = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(*dict, &at, &key, &value)) values.push_back(py::reinterpret_borrow<py::object>(value));
        PyDict_Clear(*dict);
        for (py::object &each : values) utils::release_in_pieces(std::move(each));
        utils::let_other_threads_run();
    }
    while (!held.empty()) {
        held.pop_back();
        if (held.size() % 256 == 0) utils::let_other_threads_run();
    }
    return true;
}

int count_referent(PyObject *referent, void *arg) {
    auto *wanted = static_cast<std::pair<PyObject *, Py_ssize_t> *>(arg);
    if (referent == wanted->first) ++wanted->second;
    return 0;
}

// Takes a tree out of the collector's generations, or puts it back (all its parts).
void track_tree(Tree &tree, bool tracked) {
    Parts parts;
    walk(tree, parts);
    tree.nodes.clear();
    for (size_t i : parts.nodes) tree.nodes.push_back(parts.held[i]);
    if (parts.only_nodes || tracked) set_tracked(parts.held, tracked);
    if (tracked || !tree.owner) return;
    py::object module = py::reinterpret_borrow<py::object>(PyWeakref_GetObject(tree.owner.ptr()));
    if (module.is_none()) return;
    // Counted with the node's own fields (its module is itself).
    std::pair<PyObject *, Py_ssize_t> owner(module.ptr(), 0);
    PyObject **own = _PyObject_GetDictPtr(module.ptr());
    if (own && *own) PyDict_Type.tp_traverse(*own, count_referent, &owner);
    for (size_t i = 0; i < parts.held.size(); ++i) {
        PyObject *part = parts.held[i].ptr();
        if (PyDict_CheckExact(part)) PyDict_Type.tp_traverse(part, count_referent, &owner);
        if (i % 2048 == 2047) turn();
    }
    tree.owner_refs = owner.second;
}

// A running tree that is no longer its module's children has been let go of;
// so has one whose module node nothing else holds (a module imported anew
// gets a new node): the node and its untracked tree refer to each other, a
// cycle the collector cannot see, which would keep both and the module's old
// objects for good.
bool still_running(const Tree &tree) {
    if (!tree.owner) return false;
    PyObject *module = PyWeakref_GetObject(tree.owner.ptr());
    // (The count first: a view of the node holds it once more.)
    return module != Py_None && Py_REFCNT(module) > tree.owner_refs &&
           NodeView(py::handle(module)).children().is(tree.top);
}

// At a reload's end (see `utils::collect_young`): the trees let go of are
// tried, together first (one may refer to another), then each by itself; the
// new ones are taken out of the collector's generations.
void keep_or_free_trees() {
    std::vector<Tree> trees;
    trees.swap(kept_trees());
    // On an error the trees wait for the next turn: an untracked one let go of
    // here would be lost as a cycle.
    ScopeFail put_back([&] {
        auto &now = kept_trees();
        for (Tree &tree : trees)
            if (tree.top || tree.weak) now.push_back(std::move(tree));
    });
    std::vector<Tree *> due;
    for (Tree &tree : trees) {
        if (tree.weak) {
            PyObject *top = PyWeakref_GetObject(tree.weak.ptr());
            tree.weak = py::object();  // the tree's other weak references, if any, still count
            if (top == Py_None) continue;  // freed meanwhile
            tree.top = py::reinterpret_borrow<py::object>(top);
        }
        if (!still_running(tree)) tree.owner = py::object();
        if (!tree.owner && tree.wait-- <= 0) {
            due.push_back(&tree);
        } else if (!tree.walked) {
            track_tree(tree, false);
            tree.walked = true;
            turn();
        }
    }
    std::vector<Tree> again;
    if (!due.empty() && !free_if_unreachable(due)) {
        for (Tree *tree : due) {
            if (due.size() > 1 && free_if_unreachable({tree})) continue;
            // Still held: back with the collector, and held only weakly, so that
            // it goes as soon as its last holder lets go of it, as without its
            // turn; tried again at the next reloads' ends, a few times.
            track_tree(*tree, true);
            py::object top = std::move(tree->top);
            tree->nodes.clear();
            if (++tree->tries >= kTries) continue;
            std::vector<py::object> tops;
            if (PyDict_CheckExact(top.ptr())) {
                Py_ssize_t at = 0;
                PyObject *key = nullptr, *child = nullptr;
                while (PyDict_Next(top.ptr(), &at, &key, &child)) tops.push_back(py::reinterpret_borrow<py::object>(child));
            } else {
                tops.push_back(top);
            }
            for (const py::object &each : tops) {
                if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(each.ptr()))) continue;
                Tree weak;
                weak.weak = py::reinterpret_steal<py::object>(PyWeakref_NewRef(each.ptr(), nullptr));
                if (!weak.weak) throw py::error_already_set();
                weak.tries = tree->tries;
                again.push_back(std::move(weak));
            }
        }
    } else {
        for (Tree *tree : due) tree->top = py::object();
    }
    std::vector<Tree> kept;
    for (Tree &tree : trees)
        if (tree.top) kept.push_back(std::move(tree));
    for (Tree &tree : again) kept.push_back(std::move(tree));
    // Trees handed over meanwhile go after these.
    auto &now = kept_trees();
    kept.insert(kept.end(), std::make_move_iterator(now.begin()), std::make_move_iterator(now.end()));
    now.swap(kept);
}

std::vector<py::object> kept_nodes() {
    std::vector<py::object> out;
    for (const Tree &tree : kept_trees()) {
        if (tree.top && !PyDict_CheckExact(tree.top.ptr())) out.push_back(tree.top);
        out.insert(out.end(), tree.nodes.begin(), tree.nodes.end());
    }
    return out;
}

void queue_turn() {
    static bool queued = false;
    if (queued) return;
    queued = true;
    utils::free_later(std::shared_ptr<void>(&queued, [](bool *flag) {
        // Run by `utils::free_deferred`, with the interpreter held. No error
        // leaves a deleter: a tree that could not be walked waits for the next turn.
        *flag = false;
        try {
            keep_or_free_trees();
        } catch (py::error_already_set &) {
        }
    }));
}

void hand_over(py::handle top, py::handle owner, int wait) {
    auto &trees = kept_trees();
    for (Tree &tree : trees)
        if (tree.top.is(top)) {
            tree.owner = py::object();
            tree.wait = std::min(tree.wait, wait);
            return queue_turn();
        }
    Tree tree;
    tree.top = py::reinterpret_borrow<py::object>(top);
    if (owner) {
        tree.owner = py::reinterpret_steal<py::object>(PyWeakref_NewRef(owner.ptr(), nullptr));
        if (!tree.owner) {
            PyErr_Clear();  // a module node that takes no weak reference: its tree stays with the collector
            return;
        }
    }
    tree.wait = wait;
    trees.push_back(std::move(tree));
    queue_turn();
}

}  // namespace

void free_tree_later(py::handle root, bool journalled) {
    // A tree that the kept journal holds is first tried once the next reload has replaced it.
    hand_over(root, py::handle(), journalled ? 1 : 0);
}

void keep_running_tree(py::handle module) { hand_over(NodeView(module).children(), module, 0); }

void take_back_running_tree(py::handle children) {
    auto &trees = kept_trees();
    for (auto tree = trees.begin(); tree != trees.end(); ++tree) {
        if (!tree->top.is(children)) continue;
        if (tree->walked) track_tree(*tree, true);
        trees.erase(tree);
        return;
    }
}

namespace {

OwnMethod &own_relative_name() {
    static OwnMethod &method = immortal<OwnMethod>("relative_name");
    return method;
}

}  // namespace

py::object node_relative_name(py::handle node) {
    py::object self = py::reinterpret_borrow<py::object>(node);
    if (own_relative_name().in(self)) return relative_name(self);
    static PyObject *const name = interned("relative_name");
    return get_attr(self, name);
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
    own_relative_name().set(BaseObject);
    // The nodes the tool holds out of the collector's generations (for tests
    // that count the nodes alive: the collector's lists do not show these).
    def_function(m, "_kept_tree_nodes", [] {
        py::list out;
        for (const py::object &node : kept_nodes()) out.append(node);
        return out;
    });
    m.attr("T") = py::module_::import("typing").attr("TypeVar")("T", py::arg("bound") = BaseObject);
}

}  // namespace trellic::objects

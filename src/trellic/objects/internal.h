// Functions shared by the files that build `objects.base`.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <unordered_map>

namespace trellic::source {
struct SourceSymbol;
}

namespace trellic::objects {

namespace py = pybind11;

// A bare NotImplementedError, as the base operations raise it.
[[noreturn]] void raise_not_implemented();

// Node equality: `other` is a node and the two full names are equal.
bool node_equals(py::handle self, py::handle other);

// Records the classes of `objects.base` once its body has made them.
void publish_base_classes(py::handle module);

// The running core, through the core handle ("Core not ready" before it exists).
py::object running_core();
// The `builtins` module, looked up once (a borrowed reference kept for the process).
PyObject *builtins_module();
// The key class of the source model's function symbols (kept for the process).
py::handle function_key_class();

// The key that `root`, a key of the source model, holds under the name `dotted`
// (null when it holds none), looked up in C++ without wrapping what it finds;
// false when `root` is not a key of the model or `dotted` no str, and the caller
// then calls `root.lookup` as for any other object.
bool look_up_key(py::handle root, py::handle dotted, std::shared_ptr<const source::SourceSymbol> &found);

// Hands a tree of nodes that the reload lets go of (a node, or a dictionary of
// nodes) to `utils::free_later`: when its turn comes after a reload, it frees by
// reference counts if nothing else holds any of its nodes, instead of waiting
// for a collection. One that the reload's journal holds (the sandbox's), which
// the tool keeps until the next reload, is first tried after that one.
void free_tree_later(py::handle root, bool journalled = false);

// Keeps the running tree of a module node (its children) out of the
// collector's generations from the reload's end on, until a reload builds
// another (see `free_tree_later`).
void keep_running_tree(py::handle module);

// Gives a module's former running tree (its children dictionary, kept by
// `keep_running_tree`) back to the collector, untried: the next build took some
// of its nodes over, and what it left is handed to `free_tree_later` apart.
void take_back_running_tree(py::handle children);

// A dictionary's version tag, up to 3.11: every write gives it a new one, from
// a counter shared by all dictionaries, so an equal tag is the same dictionary
// unchanged. From 3.12 on there is none (`kDictionaryVersions`), and it is 0.
constexpr bool kDictionaryVersions = PY_VERSION_HEX < 0x030C0000;
inline uint64_t dictionary_version(PyObject *dict) {
#if PY_VERSION_HEX < 0x030C0000
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#else
    (void)dict;
    return 0;
#endif
}

// The running tree between a module's updates (modules/running_tree.cpp).
// While a `RunningTreeBuild` is alive, the generic build of that module node's
// children notes, for each class and dictionary of the module it builds, the
// version of its dictionary (`note_build`, when `record`), and asks `reused_child` for each member
// whose kind it chose (`reused_before_choice` before choosing): the node of `previous` (the module's former children) to
// take over, re-linked to the new text, or a null object.
class RunningTreeBuild {
public:
    RunningTreeBuild(py::handle module, py::object previous, bool record);
    ~RunningTreeBuild();
    RunningTreeBuild(const RunningTreeBuild &) = delete;
    RunningTreeBuild &operator=(const RunningTreeBuild &) = delete;

private:
    void *outer_;  // the build this one is nested in
};
void note_build(py::handle container);
// Before the kind tests of a member of that module node: its former node when
// the member is of a kind taken over this way (a function, a value, a
// reference: see running_tree.cpp) that the tests would give it again.
py::object reused_before_choice(py::handle container, py::handle sym, py::handle value);
py::object reused_child(py::handle container, py::handle sym, py::handle value, py::handle kind);
// The first difference between two children dictionaries of module trees
// ("path: what"), node by node (kind, fields, children in order), or "".
std::string tree_difference(py::handle left, py::handle right);
// `DevSettings.check_running_tree`.
bool running_tree_checked();

// Deep update (`BaseObject.DeepUpdate`).
py::list collect_referrers(py::handle obj);
void patch_referrers(py::handle action, py::handle old, py::handle new_);
void undo_referrer_patch(py::handle patch);

// `node.relative_name`: its full name within its module ("" for the module's
// node), directly while its kind keeps the base node's.
py::object node_relative_name(py::handle node);

// `child.compare(new=new_)`, directly while the child's kind keeps Object's
// or another kind's own comparison registered with `own_compare`.
py::list compare_child(py::handle child, py::handle new_);
// A kind's own `compare` (the method its class holds now, after `build`) and the
// C++ function it runs: the comparisons call that function directly for a node
// whose class finds that very method.
using CompareRule = py::list (*)(py::object self, py::object new_);
void own_compare(py::handle kind, CompareRule rule);
// The registered rule that `node.compare` would run, or null.
CompareRule own_compare_of(py::handle node);
// A kind's own `include_member(sym, py_obj)` (the members a container leaves
// out of its children) and its C++ function, as `own_compare` keeps compares.
using FilterRule = bool (*)(py::object self, py::object sym, py::object py_obj);
void own_filter(py::handle kind, FilterRule rule);
FilterRule own_filter_of(py::handle node);
// A kind's own `child_kinds` (the kinds its members are chosen from) and its
// C++ function, as `own_compare` keeps compares.
using KindsRule = py::object (*)(py::object self);
void own_child_kinds(py::handle kind, KindsRule rule);
KindsRule own_child_kinds_of(py::handle node);
// `action.is_needed(old, new)` of a node kind's action class (`Update`,
// `DeepUpdate`), directly while the class finds the rule registered for it with
// `own_need_rule` (a classmethod whose class argument the rule does not read).
using NeedRule = bool (*)(py::object old, py::object new_);
void own_need_rule(py::handle action, NeedRule rule);
bool action_needed(py::handle action, py::object old, py::object new_);

// Usage search in other modules (`Object`).
py::str qualified_name(py::handle node);
py::list find_uses(py::handle node);
py::list user_module_actions(py::handle node);

// The running program's own version of `value`, an object that the new version
// of a module made (`live_module`: the running module object): its class or
// function of the same module and qualified name, or its enumeration's member
// of the same name; a null object when there is none (or `value` is running).
py::object running_version(py::handle value, py::handle live_module);

// Whether a module or class value keeps its running object across a save
// (kept_values.cpp): its binding statements and the values they read are
// unchanged, or it is a descriptor the class's machinery made for the class.
bool keeps_running_value(py::handle old_node, py::handle new_node);
// Hands the syntax tree of a module text that was just parsed (and that nobody
// changes) to the scan of kept values, which would parse the same text again.
void remember_module_tree(py::handle info, py::handle tree);

// The text of the module version that `node` belongs to (the running one or
// the sandbox's), or None when the node's module has none; and a module text's
// syntax tree, parsed once for the few texts one reload reads.
py::object module_text(py::handle node);
py::object parsed(py::handle text);
// A dictionary in which the scans of a module text keep their answers, under
// keys of their own, for as long as the text is one of the last two that the
// scans asked about (a reload's running text and its new one, which is the
// running text of the next save).
py::dict text_memo(py::handle text);

// The count of module texts the scans asked about so far.
unsigned long scanned_texts();

// What a scan reads of one statement (or another node) of a module text, kept
// by the node: a statement that a save left as it was is the same node in both
// texts (the source model's parse shares the nodes of the statements it finds
// again), so it is not read again for the new text. What was read for the last
// two texts that the scans asked about stays (see `text_memo`); the node is
// held, so that its address stays its own.
template <typename T>
class NodeMemo {
public:
    template <typename Read>
    const T &get(py::handle node, Read &&read) {
        unsigned long now = scanned_texts();
        if (now != texts_) {
            for (auto at = entries_.begin(); at != entries_.end();)
                at = at->second.used + 1 < now ? entries_.erase(at) : std::next(at);
            texts_ = now;
        }
        auto found = entries_.find(node.ptr());
        if (found == entries_.end()) {
            Entry made{py::reinterpret_borrow<py::object>(node), read(node), now};
            found = entries_.emplace(node.ptr(), std::move(made)).first;
        }
        found->second.used = now;
        return found->second.value;
    }

private:
    struct Entry {
        py::object node;
        T value;
        unsigned long used;
    };
    std::unordered_map<PyObject *, Entry> entries_;
    unsigned long texts_ = 0;
};

// Whether a module-level member of the running tree that the new version
// (`new_container`) lacks stays as it is: the running text does not bind it (a
// function made it through `global`, another module set it), or the new text
// still binds it where the new version did not run (the script's loop).
bool keeps_unmatched_value(py::handle old_node, py::handle new_container);

// The actions for the statements of a module's top level or of a class body
// that store into an attribute of a class or function the same body defines
// (`Stats.unit = "s"` after `class Stats`, `f.tag = 1` after a method `f`),
// which the definition's own kind does not see (it compares what its body
// defines): where the save changed one and the running
// object does not already hold what the new version's does, a plain value on a
// class is set (or deleted) as that class attribute; anything else is refused as not
// reloadable, since the change would run on the new version alone.
py::list outside_store_actions(py::object running, py::object sandbox);

// Whether `value`, an attribute of the running class `cls`, is a descriptor
// that the class's own machinery made for it (a slot's member descriptor, a
// getset descriptor of its layout): it works only for that class.
bool made_by_class_machinery(py::handle cls, py::handle value);

}  // namespace trellic::objects

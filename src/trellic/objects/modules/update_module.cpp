// `UpdateModule`: the action that brings one live module in line with the new
// version of its file. It journals itself first, rebuilds the running module's
// tree, loads the new text into a sandbox module, compares the two trees and runs
// the member actions, highest priority first, each journalled by itself. Its
// revert gives the module node (and the source registry) back the source symbol
// of before; the member actions are reverted through their own journal entries,
// which come after this one and so are undone first.
#include <optional>
#include <unordered_set>
#include <vector>

#include "trellic/core/record.h"
#include "trellic/diagnostics/anonymizer.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/objects/internal.h"
#include "trellic/objects/modules.h"
#include "trellic/objects/modules/index.h"
#include "trellic/submodules.h"
#include "trellic/utils/code.h"

namespace trellic::objects {

namespace {

py::object target_module(py::object self) { return self.attr("modules")[self.attr("registry_key")]; }

// `build(file_path)`: one update per module node registered for the path, in
// registration order (the usage search passes the path as `path=`).
py::list build(py::object cls, py::args args, py::kwargs kwargs) {
    py::object path;
    if (py::len(args) == 1 && py::len(kwargs) == 0) path = args[0];
    else if (py::len(args) == 0 && py::len(kwargs) == 1 && kwargs.contains("file_path")) path = kwargs["file_path"];
    else if (py::len(args) == 0 && py::len(kwargs) == 1 && kwargs.contains("path")) path = kwargs["path"];
    else throw py::type_error("build() takes one argument, file_path");
    py::object modules = running_core().attr("module_registry")[path];
    py::list actions;
    for (py::handle item : py::list(modules.attr("items")())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        actions.append(cls(py::arg("modules") = modules, py::arg("registry_key") = pair[0], py::arg("obj") = pair[1]));
    }
    return actions;
}

// The tree of the last build goes when the reload is over (see
// `free_tree_later`), but for the nodes the new build took over from it.
void let_go_of(py::object target, py::object previous) {
    py::dict now = NodeView(target).children();
    py::dict left;
    bool reused = false;
    for (auto item : py::reinterpret_borrow<py::dict>(previous)) {
        PyObject *taken = PyDict_GetItemWithError(now.ptr(), item.first.ptr());
        if (!taken && PyErr_Occurred()) throw py::error_already_set();
        if (taken == item.second.ptr()) reused = true;
        else left[item.first] = item.second;
    }
    if (!reused) return free_tree_later(previous);
    take_back_running_tree(previous);
    free_tree_later(left);
}

// While the running tree is checked, the program's threads get no turn from the
// build to the check's own full build that the tool or the interpreter's switch
// would give them: a value a thread changes in between would make the two trees
// differ for no fault of the build (the turns that remain, `namespace_versions`).
class HeldBetweenBuilds {
public:
    HeldBetweenBuilds() : interval_(_PyEval_GetSwitchInterval()) { _PyEval_SetSwitchInterval(kLong); }
    ~HeldBetweenBuilds() { _PyEval_SetSwitchInterval(interval_); }
    HeldBetweenBuilds(const HeldBetweenBuilds &) = delete;
    HeldBetweenBuilds &operator=(const HeldBetweenBuilds &) = delete;

private:
    static constexpr unsigned long kLong = 60UL * 1000 * 1000;  // a minute, in microseconds
    utils::NoThreadTurns no_turns_;
    unsigned long interval_;
};

// The versions of the dictionaries a build of the module reads: the live
// module's namespace, the dictionaries its names hold (and theirs), the
// namespaces of the classes defined in it. Holding the interpreter does not
// keep every thread out: one that already waited for it asks for it after the
// interval it started with, and a system call in a build lets others run. A
// program's thread that writes to one of them meanwhile makes the two builds
// read different objects.
void add_versions(PyObject *value, PyObject *module_name, int depth, std::vector<uint64_t> &versions,
                  std::unordered_set<PyObject *> &seen) {
    constexpr int kDeepest = 8;
    PyObject *names = nullptr;  // borrowed
    if (PyDict_Check(value)) {
        names = value;
    } else if (PyType_Check(value)) {
        names = reinterpret_cast<PyTypeObject *>(value)->tp_dict;
        PyObject *owner = names ? PyDict_GetItemString(names, "__module__") : nullptr;  // borrowed
        if (!owner || !PyUnicode_Check(owner) || PyUnicode_Compare(owner, module_name) != 0) return;
    }
    if (!names || depth > kDeepest || !seen.insert(names).second) return;
    versions.push_back(reinterpret_cast<PyDictObject *>(names)->ma_version_tag);
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(names, &pos, &key, &item)) {
        // The interpreter's builtins are no part of the module, and the tool's switch lives there.
        if (depth == 0 && PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "__builtins__") == 0) continue;
        add_versions(item, module_name, depth + 1, versions, seen);
    }
}

std::vector<uint64_t> namespace_versions(py::handle target) {
    std::vector<uint64_t> versions;
    py::object module = NodeView(target).py_obj();
    if (!PyModule_Check(module.ptr())) return versions;
    PyObject *names = PyModule_GetDict(module.ptr());  // borrowed
    PyObject *name = PyDict_GetItemString(names, "__name__");  // borrowed
    if (!name || !PyUnicode_Check(name)) return versions;
    std::unordered_set<PyObject *> seen;
    add_versions(names, name, 0, versions, seen);
    return versions;
}

// Builds the running tree again in full, aside, and fails the update when the
// tree it has (which took nodes of the last build over) differs from it, unless
// the program wrote to the dictionaries the builds read since `versions` were
// read, before the update's own build: the two builds then saw different
// objects.
void check_running_tree(py::object target, const std::vector<uint64_t> &versions) {
    py::object used = NodeView(target).children();
    target.attr("build_children")();
    py::object full = NodeView(target).children();
    NodeView(target).set_children(used);
    free_tree_later(full);
    std::string difference = tree_difference(used, full);
    if (difference.empty() || namespace_versions(target) != versions) return;
    std::string text = "The running tree of " + text_of(NodeView(target).fullname()) +
                       " differs from a full build: " + difference;
    PySys_FormatStderr("%s\n", text.c_str());
    raise_error(PyExc_AssertionError, text);
}

void execute(py::object self, py::object done) {
    journal(self, done);
    py::object target = target_module(self);
    py::object previous = NodeView(target).children();
    bool complete = false;
    {
        std::optional<HeldBetweenBuilds> held;
        std::vector<uint64_t> versions;
        if (running_tree_checked()) {
            held.emplace();
            versions = namespace_versions(target);
        }
        target.attr("build_children")();
        complete = truthy(target.attr("processed"));
        let_go_of(target, previous);
        previous = py::object();
        if (held) check_running_tree(target, versions);
    }
    self.attr("old_source_symbol") = NodeView(target).source_symbol();
    // Between the steps the program's threads get their turn: each step of a
    // large file keeps the interpreter for long.
    utils::let_other_threads_run(true);

    py::object sandbox = modules_class("SandboxModule")(py::arg("path") = target.attr("path"),
                                                         py::arg("sym") = NodeView(target).name(),
                                                         py::arg("module_name") = NodeView(target).fullname());
    free_tree_later(sandbox, /*journalled=*/true);
    utils::let_other_threads_run(true);
    sandbox.attr("run")();
    utils::let_other_threads_run(true);

    // The last turn before the running program changes: the actions run in one go.
    py::list compared = target.attr("compare")(py::arg("new") = sandbox);
    extend(compared, outside_store_actions(target, sandbox));
    py::list actions = sort_by_priority(compared);
    utils::let_other_threads_run(true);
    py::object UpdateModule = modules_class("UpdateModule");
    {
        utils::InOneGo in_one_go;  // nor in a nested update
        for (py::handle action : actions) {
            // A nested update of a module that this reload already updates (this one included).
            if (is_instance(action, UpdateModule) && truthy(target_module(py::reinterpret_borrow<py::object>(action))
                                                                .attr("is_updated_in")(done)))
                continue;
            action.attr("execute")(done);
            action.attr("after_execute")();
            utils::InOneGo::keep_bound();
        }
        target.attr("set_source_symbol")(NodeView(sandbox).source_symbol());
    }
    keep_running_tree(target);
    // The next update may take unchanged classes over from this tree.
    target.attr("tree_reusable") = py::bool_(complete);
    // The new code is in place: the program's threads run it now, not after the
    // rest of the reload's bookkeeping (which holds the interpreter in C++ for
    // tens of milliseconds on a large file). A thread that waits for the
    // interpreter, or wakes from a short sleep, takes it during a switch
    // interval; a plain release would reach only one that has already asked for
    // it, and one that asks later waits a switch interval, then for the next
    // turn. A nested update gives no turn here.
    utils::wait_for_other_threads();
}

void revert(py::object self) {
    // The reverts may have touched the running tree's nodes: the next update builds it anew.
    target_module(self).attr("tree_reusable") = py::bool_(false);
    // Nothing to give back when the update failed before it saved the symbol.
    if (!has_attr(self, "old_source_symbol")) return;
    py::object old = self.attr("old_source_symbol");
    py::object target = target_module(self);
    target.attr("set_source_symbol")(old);
    // Loading the sandbox filed the new text's symbol with the source registry.
    if (!old.is_none()) target.attr("source_registry").attr("register")(old);
}

}  // namespace

void define_update_module(py::module_ &m) {
    py::object any = core::any_type();
    py::object property = py::module_::import("builtins").attr("property");
    py::dict options = record_options();
    options["eq"] = false;  // equal by their texts, as every action

    PyClass(m, "UpdateModule")
        .base(base_class("Action"))
        .field("obj", any)
        .field("modules", any)
        .field("registry_key", any)
        .field("old_source_symbol", any, core::unset_field())
        .attr("PRIORITY", py::int_(50))
        .attr("name", py::str("UpdateModule"))
        .def_classmethod("build", &build, py::arg("cls"))
        .attr("target_module", property(py::cpp_function([](py::object self) { return target_module(self); },
                                                         py::name("target_module"))))
        .def("execute", &execute, py::arg("done"))
        .def("before_revert", [](py::object) {})
        .def("revert", &revert)
        .def("describe",
             [](py::object self) { return py::str("Update Module: " + text_of(NodeView(target_module(self)).fullname())); })
        .def("describe_highlighted",
             [](py::object self) {
                 return py::str("Update Module: " +
                                text_of(diagnostics::alias_dotted_name(NodeView(target_module(self)).fullname())));
             })
        .def("to_public",
             [](py::object self) {
                 return public_class("Update")(py::arg("obj") = ActionView(self).obj().attr("to_public")());
             })
        .dataclass(options);
}

}  // namespace trellic::objects

// C++ interface of the object tree (`objects.base`) for the node kinds.
//
// A node kind is a runtime dataclass (no generated text form) derived from
// `Object` or one of its descendants, with its action classes nested inside it:
// `Function.Update` derives from `Object.Update`, `Method.Update` from
// `Function.Update`, and a kind that declares no action of a name inherits its
// base kind's. `Kind` builds such a family in one go:
//
//     Kind function(m, "Function", {base_class("Object")});
//     function.type_name("Function")
//         .weight(py::int_(1))
//         .is_candidate([](py::handle kind, py::handle sym, py::handle py_obj, py::handle container) {
//             return PyFunction_Check(py_obj.ptr()) != 0;
//         })
//         .parent_kinds([] { return kinds_list({base_class("Container")}); });
//     function.node().def("values_equal", ...);          // the kind's own body (a PyClass)
//     function.action("Update")                          // Function.Update(Object.Update)
//         .def("execute", [](py::object self, py::object done) {
//             journal(self, done);                         // always first
//             ...
//         });
//     function.action("UpdateCode", {base_class("Action")});  // an action of its own
//     py::object Function = function.build();
//
// The class-level hooks given through `Kind` (`is_candidate`, `weight`,
// `create`) are ordinary class methods for Python, and the tree builder calls
// their C++ bodies directly while a kind (or a subclass written in Python) has
// not replaced them.
#pragma once

#include <pybind11/pybind11.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "trellic/interop/interop.h"
#include "trellic/objects/node_view.h"
#include "trellic/pyclass.h"

namespace trellic::objects {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Classes

// A class of `objects.base` ("Action", "BaseObject", "Object", "Foreigner",
// "Container", "SourcedContainer", "SymbolicContainer"), as the module's body
// made them (imported first when needed).
py::object base_class(const char *name);
// A record class of the public model ("Object", "Update", ...), looked up at the call.
py::object public_class(const char *name);
// The `objects` package with the exported names of its kind modules taken over
// (imported first when needed), as the kind registry reads it.
py::module_ kinds_package();
// A list of classes, as `parent_kinds` returns.
py::list kinds_list(std::initializer_list<py::object> kinds);

// The options of every node and action record: no generated text form.
py::dict record_options();

// Hot paths: a call site keeps its interned names and keyword tuples in
// function-local statics, and calls through vectorcall; a node's fields are
// named by their `Field` (`node_view.h`).
//     static PyObject *const create_child = interned("create_child");
//     static PyObject *const keywords = keyword_names({"sym", "py_obj"});
//     call(get_attr(node, create_child), {}, {sym, node_fields::py_obj.get(child)}, keywords);
PyObject *interned(const char *name);
PyObject *keyword_names(std::initializer_list<const char *> names);
py::object get_attr(py::handle obj, PyObject *name);
// `callable(*positional, **dict(zip(keywords, keyword_values)))`.
py::object call(py::handle callable, std::initializer_list<py::handle> positional,
                std::initializer_list<py::handle> keyword_values = {}, PyObject *keywords = nullptr);

// Whether `obj` is an instance of `cls` by real derivation (no virtual subclasses).
bool is_instance(py::handle obj, py::handle cls);
using trellic::truthy;
// `Object.is_primitive`: none, an object whose exact type is str, bool, int or
// float, or one of those four types.
bool is_primitive_value(py::handle value);
using trellic::text_of;

// The classes that a module's body made, by name, for the C++ code of other
// files: published as the body makes them (a body run again publishes anew),
// and read from the module, imported first, when asked before its body ran.
class ClassTable {
public:
    explicit ClassTable(const char *module) : module_(module) {}
    void publish(const char *name, py::handle cls);
    py::object get(const char *name) const;

private:
    const char *module_;
    std::vector<std::pair<std::string, py::object>> by_name_;
};

// A method that a C++ class defines, recognised on instances whose class still
// resolves the name to it (no subclass replaced it): the C++ callers then call
// its body directly instead of going through Python.
class OwnMethod {
public:
    explicit OwnMethod(const char *name) : text_(name) {}
    void set(py::handle cls);          // after the class is built
    bool in(py::handle self) const;    // type(self).<name> is the remembered one

private:
    const char *text_;
    PyObject *name_ = nullptr;
    PyObject *method_ = nullptr;  // a reference of its own (never released: the holders live as long as the process)
};


// ---------------------------------------------------------------------------
// Kinds

using CandidateHook = std::function<bool(py::handle kind, py::handle sym, py::handle py_obj, py::handle container)>;
using CreateHook =
    std::function<py::object(py::handle kind, py::handle sym, py::handle py_obj, py::handle container)>;
using ParentKindsHook = std::function<py::list()>;

class Kind {
public:
    // `bases[0]` is the base kind: the nested actions derive from its actions.
    Kind(py::handle module, std::string name, std::vector<py::object> bases);

    // The kind's own class body: fields, constants and methods.
    PyClass &node() { return node_; }
    // The nested action `<Kind>.<name>`, derived from the base kind's action of
    // that name; asking twice gives the same body.
    PyClass &action(const std::string &name);
    // A nested action with bases of its own (an action the base kind lacks).
    PyClass &action(const std::string &name, std::vector<py::object> bases);

    Kind &type_name(const char *text);
    // Class-level hooks, each a class method with a direct C++ path for the tree builder.
    Kind &is_candidate(CandidateHook hook);  // keywords sym, py_obj, container=None
    Kind &weight(py::object value);          // weight() returns the value
    Kind &create(CreateHook hook);           // keywords sym, py_obj, container
    Kind &parent_kinds(ParentKindsHook hook);

    // The class itself and its nested actions, for method bodies that call `super`.
    const ClassRef &ref() const { return ref_; }
    const ClassRef &action_ref(const std::string &name);

    // Builds the nested actions, then the kind, each as a record class; returns the kind.
    py::object build(py::dict options = record_options());

private:
    struct NestedAction {
        std::string name;
        std::vector<py::object> bases;  // empty: the base kind's action of that name
        PyClass body;
        ClassRef ref;
    };

    py::object module_;
    std::string name_;
    std::vector<py::object> bases_;
    PyClass node_;
    std::deque<NestedAction> actions_;
    ClassRef ref_;
};

// The tree builder's calls of the class-level hooks: a hook given through `Kind`
// runs directly; a hook that a subclass replaced is called as Python would.
bool kind_is_candidate(py::handle kind, py::handle sym, py::handle py_obj, py::handle container);
// Whether the kind's candidate test is a C++ hook (as `Kind` gave it), not one
// that a subclass or an assignment put in its place.
bool own_candidate_test(py::handle kind);
py::object kind_weight(py::handle kind);
py::object kind_create(py::handle kind, py::handle sym, py::handle py_obj, py::handle container);

// The first child of `container` (in the order of its `children`) whose live
// object is `value`, or a null handle. While a tree is being built the answer
// comes from an index by object identity; otherwise the children are scanned.
py::handle child_holding(py::handle container, py::handle value);
// The kind the build of `container` would choose for a member, without asking
// `left_out` (a null object when no other kind accepts it).
py::object chosen_kind_without(py::handle container, py::handle sym, py::handle value, py::handle left_out);
// The dotted name of a container's member `name`, through its `dump` method.
py::object container_dump(py::handle container, py::handle name);

// ---------------------------------------------------------------------------
// Actions

// `action.journal(done)`: the first step of every `execute`.
void journal(py::handle action, py::handle done);
// A new list of the actions, by `PRIORITY`, highest first; equal priorities keep
// their order.
py::list sort_by_priority(py::handle actions);
// Appends every item of `items` to `out`.
void extend(py::list &out, py::handle items);

// Runs the live change of a member action's `execute`. When the change fails,
// nothing of it was made: the action is marked, so that its `revert` passes
// over the change instead of undoing what never happened (and failing the rest
// of the rollback); the error propagates.
void apply_change(py::handle action, const std::function<void()> &change);
bool change_failed(py::handle action);

// Whether the build runs the integration tests, where the tool's own faults
// propagate instead of being logged and passed over.
bool integration_build();

// A bare AssertionError, as a failed `assert` raises it.
[[noreturn]] void raise_assertion();
// `obj.parent`, asserted true (bare AssertionError otherwise).
py::object required_parent(py::handle node);

}  // namespace trellic::objects

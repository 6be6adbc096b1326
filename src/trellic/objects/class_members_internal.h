// Functions shared by the files that build `objects.class_members`.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::objects {

namespace py = pybind11;

// A class of `objects.class_members` ("Class", "Method", "Property", ...), as
// its body made it (imported first when needed), and its registration.
py::object class_kind(const char *name);
void publish_class_kind(const char *name, py::handle cls);

// Whether `node` is a node of the Class kind (or of a kind derived from it).
bool is_class_node(py::handle node);

// Refuses, as not reloadable, a class member whose assignment the save changed
// while neither version of the class has a node for it and no action names it
// (`actions`: the class's own): the class's machinery keeps it elsewhere.
void refuse_unapplied_members(py::object self, py::object new_, py::handle actions);

// Refuses, as not reloadable, a change of the statements that bind the name of
// a member kept as an opaque value (one whose node can't be built): nothing of
// the change could be applied. An unchanged one keeps its running object.
void refuse_changed_opaque(py::object old, py::object new_);

// Whether the children a dataclass's node holds for the methods its decorator
// generated are what its build would add now: each such name looked up on the
// live class, unless the class's own text declares it.
bool dataclass_generated_unchanged(py::handle node);

// The live class that a node of a class's subtree belongs to: the `py_obj` of
// the nearest Class node from `node` upwards (`node` itself included).
py::object live_class_of(py::handle node);

// What a holder (a live class or module) has under `name` in its own namespace,
// or `absent()` when it has nothing there; taken before an action changes the
// holder, so that its revert puts exactly that back.
py::object absent();
py::object own_value(py::handle holder, py::handle name);
void restore_own_value(py::handle holder, py::handle name, py::handle saved);

// The text of a block placed at its line in the file (every line number of the
// compiled code is the file's); an indented block (a class nested in another,
// or under an `if` of the module body) runs under an `if True:` on the line
// above. The `from __future__` imports of the module (`globals`) come first.

// Gives a class made from its own text (outside the class that encloses it in
// the file) the qualified names it has in the file: `__qualname__` of the
// class, of its functions (also under class and static methods and
// properties) and of its nested classes.
void requalify(py::handle cls, py::handle qualname);

// Points the class cell of a class made from its text beside the live one (what
// zero-argument `super()` and `__class__` read in its functions) at the live
// class, so that its functions can serve the live class's instances.
void point_class_cell(py::handle fresh_class, py::handle live_class);

// The member that `new_node` (a node of the new tree, below a class) stands for,
// made from the new text of its whole class, run in the running module and
// bound to the live class of `live_container` (the old tree's node that
// receives it): the node at the member's place in a Class node built for that
// class. Its function carries the frame stamp of `new_node`'s source symbol
// when the core injects guards.
py::object build_fresh_member(py::handle new_node, py::handle live_container);

// The code that defines a class from its source symbol's text placed at its
// line, run in a module whose namespace is `globals`: guarded and stamped as
// the module's own load makes it when the core injects guards, plain otherwise.
py::object guarded_class_code(py::handle symbol, py::handle globals, py::handle filename);

}  // namespace trellic::objects

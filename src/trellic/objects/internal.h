// Functions shared by the files that build `objects.base`.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::objects {

namespace py = pybind11;

// A bare NotImplementedError, as the base operations raise it.
[[noreturn]] void raise_not_implemented();

// Node equality: `other` is a node and the two full names are equal.
bool node_equals(py::handle self, py::handle other);

// The running core, through the core handle ("Core not ready" before it exists).
py::object running_core();

// Deep update (`BaseObject.DeepUpdate`).
py::list collect_referrers(py::handle obj);
void patch_referrers(py::handle action, py::handle old, py::handle new_);
void undo_referrer_patch(py::handle patch);

// Usage search in other modules (`Object`).
py::str qualified_name(py::handle node);
py::list find_uses(py::handle node);
py::list user_module_actions(py::handle node);

}  // namespace trellic::objects

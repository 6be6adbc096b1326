// C++ interface of the module-member kinds (`objects.module_members`) for the
// kinds that build on them (the class-member kinds derive their methods from
// the Function family).
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::objects {

namespace py = pybind11;

// A class of `objects.module_members` ("Function", "DecoratedFunctionBase",
// "CachedFunctionBase", "Lambda", "Variable", ...), as its body made it
// (imported first when needed).
py::object member_class(const char *name);

// Whether `node` is a node of the Function family (`Function` or a subclass).
bool is_function_node(py::handle node);

// `node.get_function()`: the plain function that a Function-family node reads
// and patches; called directly while the node's kind keeps Function's own.
py::object node_function(py::handle node);

// `node.get_code()`: the code object of that function.
py::object node_code(py::handle node);

// The decorated-function unwrapping: from `func`, follows the first plain
// function held in each closure, and gives the innermost one reached (or
// `func` itself). A function that refers to itself, or a ring of functions that
// refer to each other, ends the walk at the function where it closes.
py::object closure_unwrap(py::handle func);

// After an update that gave `function` the new version's defaults: each default
// that the new version's module (`new_module`, a module node) binds to a name
// becomes what the running module (`running_module`) binds to that name, so a
// default such as `x=MISSING` keeps meaning the running program's object. The
// namespaces are the modules' own: a generated function (a dataclass's
// `__init__`) may read the running module's globals while its defaults are the
// new version's objects.
void point_defaults_at_running_objects(py::handle function, py::handle new_module, py::handle running_module);

// The defaults (`which`: "__defaults__" or "__kwdefaults__") of `function`, a
// function of the new version, as `point_defaults_at_running_objects` would
// set them; the function is left as it is.
py::object running_defaults_of(py::handle function, const char *which, py::handle new_module,
                               py::handle running_module);

// `Function.DeepUpdate.is_needed(old, new)`: whether the function must be
// replaced wherever it is referenced.
bool function_deep_update_needed(py::object old, py::object new_);

// The class-level `unwrap` of a kind, run on `func` (directly while the kind
// keeps the decorated or the cached unwrapping).
py::object kind_unwrap(py::handle kind, py::handle func);

}  // namespace trellic::objects

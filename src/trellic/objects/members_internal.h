// Functions shared by the files that build `objects.module_members`.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace trellic::objects {

namespace py = pybind11;

// Records a class of the module once its body has made it (see member_class).
void publish_member_class(const char *name, py::handle cls);

// The record options of the module's kinds and actions: no generated text
// form, and the node and action equality of their bases kept.
py::dict member_record_options();

// `objects.modules.Module`, read at the call (the module kinds arrive later
// in the package, and tests put their own module node there).
py::object module_kind();

// A list of the module's classes by name.
py::list member_kinds(std::initializer_list<const char *> names);

// `str(value)`.
py::object str_of(py::handle value);

// The public record class of that name, built from the node's public fields.
py::object public_twin(py::handle node, const char *record);

// `node.relink(container)`.
void relink(py::handle node, py::handle container);

// A definition's text placed at its line in its file, under the module's
// `from __future__` imports (`globals`: the running module's namespace).
py::str placed_block(py::handle info, py::handle globals);

// The actions for a name whose new version is another kind of node than its
// running one: a plain value bound by name is rebound (or keeps its running
// object while its statement is unchanged); anything else is refused as not
// reloadable, naming the value and both kinds.
py::list kind_change_actions(py::object old, py::object new_);

}  // namespace trellic::objects

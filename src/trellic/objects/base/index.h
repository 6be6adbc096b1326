// The steps that build the module `objects.base`, one function per step,
// run in order by index.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::objects {

// actions.cpp
void define_actions(pybind11::module_ &m);

// nodes.cpp
void define_nodes(pybind11::module_ &m);

// object.cpp
void define_object(pybind11::module_ &m);

// container.cpp
void define_container(pybind11::module_ &m);

// symbolic.cpp
void define_symbolic(pybind11::module_ &m);
void define_base_exports(pybind11::module_ &m);

}  // namespace trellic::objects

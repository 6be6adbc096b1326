// The steps that build the module `objects.module_members`, one function per step,
// run in order by index.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::objects {

// function.cpp
void define_functions(pybind11::module_ &m);

// decorated.cpp
void define_decorated(pybind11::module_ &m);

// member_values.cpp
void define_member_values(pybind11::module_ &m);

// member_containers.cpp
void define_member_containers(pybind11::module_ &m);
void define_module_member_exports(pybind11::module_ &m);

}  // namespace trellic::objects

// The steps that build the module `objects.class_members`, one function per step,
// run in order by index.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::objects {

// class_kind.cpp
void define_class(pybind11::module_ &m);

// methods.cpp
void define_methods(pybind11::module_ &m);
void define_wrapped_methods(pybind11::module_ &m);

// properties.cpp
void define_properties(pybind11::module_ &m);

// enums.cpp
void define_enums(pybind11::module_ &m);

// dataclass_kind.cpp
void define_dataclass(pybind11::module_ &m);

// class_kind.cpp
void define_class_member_exports(pybind11::module_ &m);

}  // namespace trellic::objects

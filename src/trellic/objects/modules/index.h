// The steps that build the module `objects.modules`, one function per step,
// run in order by index.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::objects {

// modules.cpp
void define_module_basics(pybind11::module_ &m);

// bytecode_cache.cpp
void define_bytecode_cache(pybind11::module_ &m);

// module_node.cpp
void define_module_node(pybind11::module_ &m);

// sandbox.cpp
void define_sandbox_module(pybind11::module_ &m);

// update_module.cpp
void define_update_module(pybind11::module_ &m);

// module_registry.cpp
void define_module_registry(pybind11::module_ &m);

// modules.cpp
void define_modules_exports(pybind11::module_ &m);

}  // namespace trellic::objects

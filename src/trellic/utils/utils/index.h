// The steps that build the module `utils.utils`, one function per step,
// run in order by index.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::utils {

// utils.cpp
void define_utils(pybind11::module_ &m);

// error_output.cpp
void define_error_output(pybind11::module_ &m);

}  // namespace trellic::utils

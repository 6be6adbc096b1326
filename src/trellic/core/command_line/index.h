// The steps that build the module `core.command_line`, one function per step,
// run in order by index.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::core {

// command_line.cpp
void define_command_line(pybind11::module_ &m);

// launcher.cpp
void define_launcher(pybind11::module_ &m);

// commands.cpp
void define_commands(pybind11::module_ &m);

}  // namespace trellic::core

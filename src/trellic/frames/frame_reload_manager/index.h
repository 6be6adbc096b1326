// The steps that build the module `frames.frame_reload_manager`, one function per step,
// run in order by index.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::frames {

// metadata.cpp
void define_frame_metadata(pybind11::module_ &m);

// frame_record.cpp
void define_frame_record(pybind11::module_ &m);

// guard_switch.cpp
void define_guard_switch(pybind11::module_ &m);

// guard_injector.cpp
void define_guard_injector(pybind11::module_ &m);

// update_frame.cpp
void define_update_frame(pybind11::module_ &m);

// handlers.cpp
void define_frame_reload_result(pybind11::module_ &m);
void define_error_breakpoint(pybind11::module_ &m);
void define_class_cell_setter(pybind11::module_ &m);
void define_frame_handlers(pybind11::module_ &m);
void publish_guard_builtins(pybind11::module_ &m);

// frame_reload_manager.cpp
void define_frame_reload_manager(pybind11::module_ &m);

}  // namespace trellic::frames

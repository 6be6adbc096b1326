// The steps that build the module `libs.websocket_server`, one function per step,
// run in order by index.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::websocket {

// common.cpp
void define_common(pybind11::module_ &m);

// handler.cpp
void define_handler(pybind11::module_ &m);

// server.cpp
void define_server(pybind11::module_ &m);

}  // namespace trellic::websocket

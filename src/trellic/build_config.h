#pragma once

#include <pybind11/pybind11.h>

namespace trellic {

namespace py = pybind11;

// A fresh build-settings record, through the module's `build_settings` as it is
// at the moment of the call (tests replace it).
py::object build_settings();

}  // namespace trellic

#pragma once

#include <pybind11/pybind11.h>

namespace trellic {

namespace py = pybind11;

// A fresh build-settings record, through the module's `build_settings` as it is
// at the moment of the call (tests replace it).
py::object build_settings();

// Whether a reload may reuse what the last reload made of the blocks whose text
// did not change: the dev record's `incremental_reload` is None (a release
// build) or True. False rebuilds everything at every reload.
bool incremental_reload();

}  // namespace trellic

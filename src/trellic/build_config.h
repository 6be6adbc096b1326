#pragma once

#include <pybind11/pybind11.h>

namespace trellic {

namespace py = pybind11;

// A fresh build-settings record, through the module's `build_settings` as it is
// at the moment of the call (tests replace it).
py::object build_settings();

// Whether `build_settings` is still the release one that this module made (no
// test or developer build has put another in its place): then every switch has
// its release value, and code that runs for every module may take that value
// without making a record to read it.
bool release_build();

// Whether a reload may reuse what the last reload made of the blocks whose text
// did not change: the dev record's `incremental_reload` is None (a release
// build) or True. False rebuilds everything at every reload.
bool incremental_reload();

}  // namespace trellic

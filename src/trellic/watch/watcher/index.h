// The steps that build the module `watch.watcher`, one function per step,
// run in order by index.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::watch {

// merger.cpp
void define_merger(pybind11::module_ &m);

// watcher.cpp
void define_watcher(pybind11::module_ &m);

}  // namespace trellic::watch

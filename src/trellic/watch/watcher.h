// The C++ interface of `watch.watcher` for the other folders.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::watch {

// `watcher.is_watched(path)`: the watcher's filter called from C++ when the
// object's `is_watched` is the class's own (every import asks), the Python
// call when a subclass or the instance replaces it.
// `text`, where given: the path's own text (absolute and normal), which the
// caller made the path from, so the C++ filter does not ask the path for it.
bool watcher_is_watched(pybind11::object watcher, pybind11::object path, pybind11::handle text = pybind11::handle());

}  // namespace trellic::watch

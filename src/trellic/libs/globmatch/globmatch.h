// Glob matching with "**", for the file watcher's path filter.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::globmatch {

namespace py = pybind11;

// True when `path` matches at least one glob of the iterable `globs`. Globs are
// compiled once and kept in the matcher's cache; errors of a glob (`re.error`,
// `TypeError`) reach the caller.
bool glob_match(py::handle path, py::handle globs, py::handle subentries_match = py::none());

}  // namespace trellic::globmatch

// The first line of what the user is shown when a save is refused or rolled
// back: which edit, of which file, and why.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace trellic::core {

namespace py = pybind11;

// "Kavesto could not apply this change: <cause>." for a desync: `paths` are the
// files the event concerns, `data` the desync data (its "reason", and the
// object it names under "function", "class", "member", "value" or "name").
// Paths under `root` are shown relative to it.
std::string explain_desync(py::handle root, py::handle paths, py::handle data);

// "Kavesto rolled back the save of <path>: ..." naming the exception that the
// user's new code raised.
std::string explain_rollback(py::handle root, py::handle path, py::handle exc);

}  // namespace trellic::core

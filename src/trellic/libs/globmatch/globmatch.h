// Glob matching with "**", for the file watcher's path filter.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::globmatch {

namespace py = pybind11;

// True when `path` matches at least one glob of the iterable `globs`. Globs are
// compiled once and kept in the matcher's cache; errors of a glob (`re.error`,
// `TypeError`) reach the caller.
bool glob_match(py::handle path, py::handle globs, py::handle subentries_match = py::none());

// `glob_match` over the list `globs`, with their matchers kept in `matchers` (a
// list as long, None where a glob is not compiled yet): a glob is compiled when
// it is first reached, with the same errors, and its matcher kept for the next
// call, with the runs of plain characters every match holds (a path without one
// is no match, and the expression is not run). A glob of literal characters,
// "*", "?" and whole "**" parts is kept as steps matched without its expression,
// with the expression's answers. For a caller that asks about many paths with
// the same globs.
// `normalised`: the path is already as `os.path.normcase` gives it (a caller
// asking about one path with several lists normalises it once).
bool glob_match_kept(py::handle path, const py::list &globs, py::list &matchers, bool normalised = false);

// `os.path.normcase(path)`, as the matchers compare paths.
py::object normalised_path(py::handle path);

}  // namespace trellic::globmatch

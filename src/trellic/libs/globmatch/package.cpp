// The glob matcher: `glob_match` over a cache of compiled globs.
#include "trellic/libs/globmatch/globmatch.h"
#include "trellic/submodules.h"

namespace trellic::globmatch {

TRELLIC_PACKAGE("libs.globmatch", m) {
    // `glob_match` looks `compile_pattern` up on this package at each call, so the attribute must
    // stay; it is the `lru_cache` wrapper, which keeps up to 256 matchers.
    m.attr("compile_pattern") = trellic::import("libs.globmatch.translation").attr("compile_pattern");
    m.attr("__version__") = trellic::import("libs.globmatch._version").attr("__version__");
    def_function(
        m, "glob_match",
        [](py::object path, py::object globs, py::object subentries_match) {
            return glob_match(path, globs, subentries_match);
        },
        py::arg("path"), py::arg("globs"), py::arg("subentries_match") = py::none(),
        "Matches a path against a sequence of globs.");
    // The caller's `matchers` list is filled in place, so passing it again reuses them; a length
    // other than that of `globs` raises ValueError.
    def_function(
        m, "glob_match_kept",
        [](py::object path, py::list globs, py::list matchers) { return glob_match_kept(path, globs, matchers); },
        py::arg("path"), py::arg("globs"), py::arg("matchers"),
        "Matches a path against a list of globs, keeping their matchers in `matchers` (None where not made yet).");
    // A star import gets only these two names; `compile_pattern` and `glob_match_kept` must be
    // named.
    py::list all;
    all.append("glob_match");
    all.append("__version__");
    m.attr("__all__") = all;
}

}  // namespace trellic::globmatch

// The matcher's version values.
#include "trellic/submodules.h"

namespace trellic::globmatch {

namespace py = pybind11;

TRELLIC_SUBMODULE("libs.globmatch._version", m) {
    py::tuple version_info = py::make_tuple(2, 0, 0);
    m.attr("version_info") = version_info;
    // Each number becomes text before the join, so the tuple (2, 0, 0) gives "2.0.0" and the two
    // values cannot drift apart.
    m.attr("__version__") = py::str(".").attr("join")(py::module_::import("builtins").attr("map")(
        py::module_::import("builtins").attr("str"), version_info));
}

}  // namespace trellic::globmatch

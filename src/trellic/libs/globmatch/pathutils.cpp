// Separator characters and the splitting of a path into its components.
#include "trellic/interop/interop.h"
#include "trellic/submodules.h"

namespace trellic::globmatch {

namespace py = pybind11;

namespace {

// The components of `path`, first first. Splitting is `os.path.split` as the host
// has it (looked up at call time), so runs of separators count as one, and a root
// or drive stays attached to the first component.
void explode_into(py::handle path, py::list &out) {
    py::tuple split = py::module_::import("os").attr("path").attr("split")(path);
    py::object head = split[0];
    py::object tail = split[1];
    bool head_empty = !truthy(head);
    bool tail_empty = !truthy(tail);
    if (head_empty || (tail_empty && head.equal(path))) {
        if (!head_empty) out.append(head);
        if (!tail_empty || head_empty) out.append(tail);
        return;
    }
    explode_into(head, out);
    out.append(tail);
}

}  // namespace

py::list explode_path_list(py::handle path) {
    py::list out;
    explode_into(path, out);
    return out;
}

TRELLIC_SUBMODULE("libs.globmatch.pathutils", m) {
    py::module_ os = py::module_::import("os");
    py::object seps = os.attr("sep");
    py::object altsep = os.attr("altsep");
    if (!altsep.is_none()) seps = seps + altsep;
    m.attr("SEPARATORS") = seps;

    def_function(
        m, "iexplode_path", [](py::object path) { return py::iter(explode_path_list(path)); }, py::arg("path"),
        "Iterate over all the parts of a path.\n\nSplits path recursively with os.path.split().");
    def_function(
        m, "explode_path", [](py::object path) { return py::tuple(explode_path_list(path)); }, py::arg("path"),
        "Splits path recursively into pieces with os.path.split()");
}

}  // namespace trellic::globmatch

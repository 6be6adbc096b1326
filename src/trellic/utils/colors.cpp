/*
 * Builds a text wrapped in terminal colour codes from parts that Python's own formatting turns
 * into text, joined in one step.
 */
#include "trellic/utils/colors.h"

#include "trellic/submodules.h"

namespace trellic::utils {

namespace {

py::str formatted(py::handle value) {
    // A null format spec stands for an empty one, so the value's own `__format__` gives the text.
    PyObject *text = PyObject_Format(value.ptr(), nullptr);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace

py::str colored(py::handle text, py::handle rgb) {
    // Indexing raises the sequence's own IndexError or TypeError.
    py::object red = rgb[py::int_(0)], green = rgb[py::int_(1)], blue = rgb[py::int_(2)];
    // For rgb (255, 0, 0) and text `x` the parts join to `ESC[38;2;255;0;0mxESC[0m`.
    py::list parts;
    parts.append("\x1b[38;2;");
    parts.append(formatted(red));
    parts.append(";");
    parts.append(formatted(green));
    parts.append(";");
    parts.append(formatted(blue));
    parts.append("m");
    parts.append(formatted(text));
    parts.append("\x1b[0m");
    return py::str("").attr("join")(parts);
}

TRELLIC_SUBMODULE("utils.colors", m) {
    def_function(m, "colored", &colored, py::arg("text"), py::arg("rgb"));
    py::list all;
    all.append("colored");
    m.attr("__all__") = all;
}

}  // namespace trellic::utils

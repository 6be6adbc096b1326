// Syntax-tree helpers: parsing source text and putting a tree on one line.
//
// `LineShifter` gives every node reached through the fields of the tree,
// children before their parents, the same line as start and end line; an end
// column before the start column is moved up to it, as the compiler refuses a
// node whose range ends before it starts.
#include "trellic/interop/interop.h"
#include "trellic/utils/ast_helpers.h"

#include <Python.h>

#include "trellic/submodules.h"

namespace trellic::utils {

py::object parse_ast(py::handle source, py::handle filename, py::handle mode) {
    py::object flags = py::module_::import("_ast").attr("PyCF_ONLY_AST");
    py::object compile = py::module_::import("builtins").attr("compile");
    // No compiler flags are taken over from whichever Python frame is running below.
    return compile(source, filename, mode, flags, py::arg("dont_inherit") = true);
}

namespace {

struct Shifter {
    py::object ast_type;
    py::int_ lineno;

    void set_positions(py::handle node) {
        py::setattr(node, "lineno", lineno);
        py::setattr(node, "end_lineno", lineno);
        py::object col = py::getattr(node, "col_offset", py::none());
        py::object end_col = py::getattr(node, "end_col_offset", py::none());
        if (PyLong_Check(col.ptr()) && PyLong_Check(end_col.ptr()) && end_col < col)
            py::setattr(node, "end_col_offset", col);
    }

    bool is_node(py::handle obj) {
        int r = PyObject_IsInstance(obj.ptr(), ast_type.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }

    void visit(py::handle node) {
        {
            RecursionGuard recursion(" while shifting a syntax tree");
            for (auto name : py::getattr(node, "_fields", py::tuple())) {
                py::object value = py::getattr(node, name, py::none());
                if (PyList_Check(value.ptr())) {
                    py::list items = py::reinterpret_borrow<py::list>(value);
                    for (size_t i = 0; i < items.size(); ++i) {
                        py::object item = items[i];
                        if (is_node(item)) visit(item);
                    }
                } else if (is_node(value)) {
                    visit(value);
                }
            }
            set_positions(node);
        }
    }
};

}  // namespace

py::object line_shift(py::handle node, long lineno) {
    Shifter shifter{py::module_::import("_ast").attr("AST"), py::int_(lineno)};
    shifter.visit(node);
    return py::reinterpret_borrow<py::object>(node);
}

TRELLIC_SUBMODULE("utils.ast_helpers", m) {
    m.def("parse_ast", [](py::object source, py::object filename, py::object mode) {
        return parse_ast(source, filename, mode);
    }, py::arg("source"), py::arg("filename") = "<unknown>", py::arg("mode") = "exec");
    m.def("LineShifter", [](py::object node, long lineno) { return line_shift(node, lineno); }, py::arg("node"),
          py::arg("lineno"), "Gives every node of the tree the line number `lineno`; returns the same node.");
    m.def("parse_body", [](py::object source) -> py::object {
        py::object tree = parse_ast(source, py::str("<unknown>"), py::str("exec"));
        return tree.attr("body");
    }, py::arg("source"));
}

}  // namespace trellic::utils

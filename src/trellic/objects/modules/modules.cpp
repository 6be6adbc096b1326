// `objects.modules`: the module node and its sandbox, the module update action,
// the module registry and the bytecode cache, each in a file of its own (the steps that
// index.cpp runs). This file holds the small types they share.
#include <vector>

#include "trellic/objects/base.h"
#include "trellic/objects/modules.h"
#include "trellic/objects/modules/index.h"
#include "trellic/submodules.h"

namespace trellic::objects {

// Whether nodes of this class carry a position. The interpreter shares one
// instance of each context and operator class (`Load()`, `Add()`) among all its
// trees; a `lineno` that something set on one of those is no position.
bool has_position(py::handle node) {
    static PyObject *const attributes_name = interned("_attributes"), *const lineno_name = interned("lineno");
    PyObject *attributes = PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(node.ptr())), attributes_name);
    if (!attributes) {
        clear_ordinary_error();
        return false;
    }
    int found = PySequence_Contains(attributes, lineno_name);
    Py_DECREF(attributes);
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

bool contains_line(py::handle statement, long line) {
    static PyObject *const lineno_name = interned("lineno"), *const fields_name = interned("_fields");
    py::object AST = py::module_::import("ast").attr("AST");
    std::vector<py::object> stack{py::reinterpret_borrow<py::object>(statement)};
    while (!stack.empty()) {
        py::object node = std::move(stack.back());
        stack.pop_back();
        if (!has_position(node)) {
            // no position of its own; its children are still looked at
        } else if (PyObject *lineno = PyObject_GetAttr(node.ptr(), lineno_name)) {
            bool hit = PyLong_Check(lineno) && PyLong_AsLong(lineno) == line;
            Py_DECREF(lineno);
            if (PyErr_Occurred()) throw py::error_already_set();
            if (hit) return true;
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        } else {
            throw py::error_already_set();
        }
        py::object fields = py::getattr(node, fields_name, py::tuple());
        for (py::handle field : fields) {
            py::object value = py::getattr(node, field, py::none());
            if (is_instance(value, AST)) {
                stack.push_back(value);
            } else if (PyList_Check(value.ptr())) {
                for (py::handle item : value)
                    if (is_instance(item, AST)) stack.push_back(py::reinterpret_borrow<py::object>(item));
            }
        }
    }
    return false;
}

void define_module_basics(py::module_ &m) {
    py::object str = py::module_::import("builtins").attr("str");
    py::object property = py::module_::import("builtins").attr("property");

    py::list members;
    members.append(py::make_tuple("SANDBOX", "Sandbox"));
    m.attr("ModuleMode") = py::module_::import("enum").attr("Enum")(
        "ModuleMode", members, py::arg("type") = str, py::arg("module") = m.attr("__name__"),
        py::arg("qualname") = "ModuleMode");

    // The `__name__` of a sandboxed main module: it never equals "__main__" (nor
    // anything whose text is "__main__"), so the script's main block does not run
    // again, and equals every other value; `!=` stays the plain text comparison.
    PyClass(m, "MainModuleName")
        .base(str)
        .def("__eq__",
             [](py::object, py::object other) { return !plain_text(other).equal(py::str("__main__")); },
             py::arg("other"))
        .def("__hash__", [](py::object self) { return py::hash(plain_text(self)); })
        .attr("__class__", property(py::cpp_function([str](py::object) { return str; }, py::name("__class__"))))
        .build();

    def_function(m, "contains_line", [](py::object statement, long line) { return contains_line(statement, line); },
                 py::arg("statement"), py::arg("line"),
                 "Whether `line` is the `lineno` of the statement or of a node inside it.");
}

void define_modules_exports(py::module_ &m) {
    py::list all;
    for (const char *name : {"Module", "ModuleRegistry", "UpdateModule"}) all.append(name);
    m.attr("__all__") = all;
}

}  // namespace trellic::objects

// `Action`: the base of every change a reload applies to the running program.
// An action appends itself to the reload's journal before it changes anything,
// and can undo its change; its texts name it in logs and in the reload report.
#include "trellic/core/record.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/objects/base.h"
#include "trellic/objects/base/index.h"
#include "trellic/objects/internal.h"
#include "trellic/submodules.h"

namespace trellic::objects {

// Sets the Python error first, because error_already_set picks up the pending one. It never
// returns normally, and the `members` default of `Container` relies on that: its lambda promises
// an object but has no return statement.
void raise_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

namespace {

// Both parts are looked up through Python attributes, so a subclass that sets its own `name`
// changes the text. With `name` "Action" and an object described as "x", the result is "Action x".
// `log`, `__repr__` and `__eq__` use this text too.
py::str describe(py::object self) {
    return py::str(text_of(self.attr("name")) + " " + text_of(ActionView(self).obj().attr("describe")()));
}

py::str describe_highlighted(py::object self) {
    return py::str(text_of(self.attr("name")) + " " + text_of(ActionView(self).obj().attr("describe_highlighted")()));
}

}  // namespace

// The hooks default to doing nothing, while `is_same_as`, `execute` and `is_needed` raise until a
// subclass replaces them.
void define_actions(py::module_ &m) {
    py::object ABC = py::module_::import("abc").attr("ABC");
    py::object Action = PyClass(m, "Action")
        .base(ABC)
        .field("obj", core::any_type())
        .attr("PRIORITY", py::int_(100))
        .attr("name", py::str("Action"))
        .def("__post_init__", [](py::object) {})
        .def("log", [](py::object self) { diagnostics::log_info(self.attr("describe")()); })
        .def("before_revert", [](py::object) {})
        .def("revert", [](py::object) {})
        .def("is_same_as", [](py::object, py::object) { raise_not_implemented(); }, py::arg("other"))
        .def("execute", [](py::object, py::object) { raise_not_implemented(); }, py::arg("done"))
        .def("journal", [](py::object self, py::object done) { done.attr("append")(self); }, py::arg("done"))
        .def("after_execute", [](py::object) {})
        .def("__repr__", [](py::object self) { return self.attr("describe")(); })
        .def_classmethod("is_needed", [](py::object, py::object, py::object) { raise_not_implemented(); },
                         py::arg("cls"), py::arg("old"), py::arg("new"))
        .def("describe", &describe)
        .def("describe_highlighted", &describe_highlighted)
        .def("public_kwargs",
             [](py::object self, py::object public_cls) {
                 // Returns a built `public_cls` instance, not a dictionary of arguments; its
                 // object is converted too.
                 return public_cls(py::arg("obj") = ActionView(self).obj().attr("to_public")());
             },
             py::arg("public_cls"))
        .def("to_public", [](py::object self) { return self.attr("public_kwargs")(public_class("Action")); })
        .def("__eq__",
             [](py::object self, py::object other) {
                 // Checked first, since a foreign object may have no `describe`.
                 if (!is_instance(other, base_class("Action"))) return false;
                 // Equality is by text: distinct objects with equal descriptions make equal
                 // actions, so rewording `describe` can change which actions match.
                 return self.attr("describe")().equal(other.attr("describe")());
             })
        .dataclass(record_options());
    (void)Action;
}

}  // namespace trellic::objects

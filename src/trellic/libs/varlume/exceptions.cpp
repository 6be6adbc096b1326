// The settings library's exception family. Each error keeps the names that
// locate the faulty setting and builds its message in its constructor; the
// message is the error's only argument.
#include "trellic/libs/varlume/vars.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::varlume {

namespace {

// The bare class name without its module, so `int` reads "int" in a message.
py::str name_of(py::handle type) { return py::str(type.attr("__name__")); }

// A subclass of `VarlumeError`; its constructor stores the attributes, builds
// the message and hands it to the base constructor.
template <typename Init, typename... Extra>
py::object error_class(py::module_ &m, const char *name, py::handle base, Init &&init, const Extra &...extra) {
    // The extra arguments name the constructor's parameters; `make_error` passes its values by
    // these names, so renaming one means changing its callers too.
    return PyClass(m, name).base(base).def("__init__", std::forward<Init>(init), extra...).build();
}

}  // namespace

// Builds the error without raising it, so that the checks can collect several in a list; a caller
// that wants it thrown hands it to `raise_instance`. The keys of `kwargs` must match the
// constructor's parameter names.
py::object make_error(const char *class_name, const py::dict &kwargs) {
    return trellic::import("libs.varlume.exceptions").attr(class_name)(**kwargs);
}

TRELLIC_SUBMODULE("libs.varlume.exceptions", m) {
    py::module_ typing = imported_module("typing");
    // This module sets no `__all__`, so the package copies every public name found here, these two
    // included.
    m.attr("List") = typing.attr("List");
    m.attr("Type") = typing.attr("Type");

    py::object base = PyClass(m, "VarlumeError").base(imported_module("builtins").attr("Exception")).build();
    // Holds `base` by value, because the constructors that copy this lambda run long after this
    // body has returned.
    auto finish = [base](py::handle self, py::str message) { base.attr("__init__")(self, message); };

    // Here `var_name` is the environment variable, such as DM_PORT, whereas the checks of single
    // settings pass the dotted full name.
    error_class(
        m, "RedefinedVarError", base,
        [finish](py::object self, py::object var_name) {
            self.attr("var_name") = var_name;
            finish(self, py::str("Variable \"{}\" is redefined").format(text_of(var_name)));
        },
        py::arg("var_name"));
    // `got_type` is the value's class, not the value: text in an int setting reads as expected
    // "int", got "str".
    error_class(
        m, "WrongTypeError", base,
        [finish](py::object self, py::object var_name, py::object type_, py::object got_type) {
            self.attr("var_name") = var_name;
            self.attr("type_") = type_;
            self.attr("got_type") = got_type;
            finish(self, py::str("Expected type \"{}\" for var \"{}\" got \"{}\"")
                             .format(name_of(type_), text_of(var_name), name_of(got_type)));
        },
        py::arg("var_name"), py::arg("type_"), py::arg("got_type"));
    // Reported alone for its setting, since `var_errors` stops there: the later checks need a
    // type.
    error_class(
        m, "NoTypeError", base,
        [finish](py::object self, py::object var_name) {
            self.attr("var_name") = var_name;
            finish(self, py::str("Type annotation for var \"{}\" is missing").format(text_of(var_name)));
        },
        py::arg("var_name"));
    // Meant for a setting whose annotation does not admit None; a value of 0 or an empty text does
    // not count as missing.
    error_class(
        m, "NoValueError", base,
        [finish](py::object self, py::object var_name, py::object type_) {
            self.attr("var_name") = var_name;
            self.attr("type_") = type_;
            finish(self, py::str("Expected value of type \"{}\" for var \"{}\" not None")
                             .format(name_of(type_), text_of(var_name)));
        },
        py::arg("var_name"), py::arg("type_"));
    error_class(
        m, "ComputedVarError", base,
        [finish](py::object self, py::object var_name, py::object exception) {
            // The exception itself is not stored; its repr in the message is what remains of it.
            self.attr("var_name") = var_name;
            finish(self, py::str("During computing \"{}\" following error occured: \n{}")
                             .format(text_of(var_name), py::repr(exception)));
        },
        py::arg("var_name"), py::arg("exception"));
    // `var_name` is the bare key that was assigned, and the group's full name appears in the
    // message alone.
    error_class(
        m, "UndefinedVarError", base,
        [finish](py::object self, py::object parent_fullname, py::object var_name) {
            self.attr("var_name") = var_name;
            finish(self, py::str("Var grup \"{}\" does not have var \"{}\"")
                             .format(text_of(parent_fullname), text_of(var_name)));
        },
        py::arg("parent_fullname"), py::arg("var_name"));

    // Derives from the family's base like the single errors, so one handler for `VarlumeError`
    // catches both.
    PyClass(m, "ValidationErrors")
        .base(base)
        .field("errors", typing.attr("List")[base])
        .def(
            "__init__",
            [finish](py::object self, py::object errors) {
                self.attr("errors") = errors;
                py::list lines;
                // The repr shows the class name beside the message and escapes line breaks inside
                // it, so even a `ComputedVarError`, whose message holds one, takes a single line
                // here.
                for (py::handle error : self.attr("errors")) lines.append(py::repr(error));
                finish(self, py::str("\n").attr("join")(lines));
            },
            py::arg("errors"))
        .build();
}

}  // namespace trellic::varlume

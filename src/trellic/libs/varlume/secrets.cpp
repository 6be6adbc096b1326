// Secret settings: a tree whose values are typed at the terminal, without echo,
// when the root is created. A secret with a default is not asked for.
#include "trellic/libs/varlume/vars.h"
#include "trellic/submodules.h"

namespace trellic::varlume {

namespace {

// The error that replaces a rejected answer: of the conversion error's nearest
// builtin class, naming the setting and its type but never the answer.
py::object rejected_answer_error(py::handle error_type, py::handle leaf) {
    py::object type_ = leaf.attr("_type_");
    py::str message = py::str("The answer for \"{}\" is not a valid \"{}\"")
                          .format(py::str(leaf.attr("_fullname")), py::getattr(type_, "__name__", py::str(type_)));
    for (py::handle klass : error_type.attr("__mro__")) {
        if (!py::str(klass.attr("__module__")).equal(py::str("builtins"))) continue;
        try {
            return klass(message);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            break;
        }
    }
    return imported_module("builtins").attr("ValueError")(message);
}

// Asks for every secret marked for input, in full-name order, through the
// module's `getpass` as it is at the moment of asking.
void ask_secrets(py::handle root) {
    py::module_ module = trellic::import("libs.varlume.secrets");
    for (py::handle leaf : root.attr("_root").attr("_flat")) {
        if (!truthy(leaf.attr("_value_from_input"))) continue;
        py::object convert = leaf.attr("_from_str");
        py::str prompt = py::str(py::str(leaf.attr("_fullname")) + py::str(": "));
        py::object answer = module.attr("getpass")(prompt);
        py::object value, rejected;
        try {
            value = convert(answer);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            rejected = py::type::of(e.value());
        }
        // Raised only once the conversion's error (whose text may quote the
        // answer) is gone, so that it is not even the new error's context.
        if (rejected) raise_instance(rejected_answer_error(rejected, leaf));
        py::setattr(leaf.attr("_parent"), leaf.attr("_name"), value);
    }
}

}  // namespace

TRELLIC_SUBMODULE("libs.varlume.secrets", m) {
    VarClasses classes = var_classes();
    m.attr("Group") = classes.VarGroup;
    // `getpass` (the terminal's module, with termios) is imported when a secret
    // is first asked for, or the module's `getpass` first read; it then stays.
    def_function(m, "__getattr__", [](py::str name) -> py::object {
        if (!name.equal(py::str("getpass")))
            throw py::attribute_error("module 'kavesto.trellic.libs.varlume.secrets' has no attribute '" +
                                      std::string(name) + "'");
        py::object reader = py::module_::import("getpass").attr("getpass");
        trellic::import("libs.varlume.secrets").attr("getpass") = reader;
        return reader;
    });

    py::object Var = classes.Var;
    py::object SecretVar =
        PyClass(m, "SecretVar")
            .base(Var)
            .field("_value_from_input", imported_module("builtins").attr("bool"))
            .def(
                "__init__",
                [Var](py::object self, py::object default_, py::object default_factory, py::object value_from_input) {
                    Var.attr("__init__")(self, py::arg("default") = default_,
                                         py::arg("default_factory") = default_factory);
                    self.attr("_value_from_input") = value_from_input;
                },
                py::arg("default") = py::none(), py::arg("default_factory") = py::none(),
                py::arg("value_from_input") = true)
            .build();
    py::object ComputedSecretVar =
        PyClass(m, "ComputedSecretVar")
            .base(classes.ComputedMixin)
            .base(SecretVar)
            .def(
                "__init__",
                [mixin = classes.ComputedMixin, SecretVar](py::object self, py::object fget, py::object fset,
                                                            py::object value_from_input) {
                    mixin.attr("__init__")(self, py::arg("fget") = fget, py::arg("fset") = fset);
                    SecretVar.attr("__init__")(self, py::arg("value_from_input") = value_from_input);
                },
                py::arg("fget") = py::none(), py::arg("fset") = py::none(), py::arg("value_from_input") = true)
            .build();
    py::object SecretsGroup = PyClass(m, "SecretsGroup").base(classes.VarGroup[SecretVar]).build();

    PyClass root(m, "Secrets");
    root.base(SecretsGroup)
        .def(
            "__init__",
            [SecretsGroup](py::object self, py::object name) {
                py::kwargs kwargs;
                kwargs["name"] = name;
                init_root(self, SecretsGroup.attr("__init__"), kwargs);
                self.attr("_get_secrets_from_input")();
            },
            py::arg("name") = "")
        .def("_get_secrets_from_input", [](py::object self) { ask_secrets(self); });
    add_root_checks(root).build();

    def_function(
        m, "secret",
        [SecretVar](py::object default_, py::object default_factory, py::object value_from_input) {
            if (truthy(default_)) value_from_input = py::bool_(false);
            return SecretVar(py::arg("default") = default_, py::arg("default_factory") = default_factory,
                             py::arg("value_from_input") = value_from_input);
        },
        py::arg("default") = py::none(), py::arg("default_factory") = py::none(), py::arg("value_from_input") = true);
    def_function(
        m, "computed_secret",
        [ComputedSecretVar](py::object fget, py::object fset, py::object value_from_input) {
            return ComputedSecretVar(py::arg("fget") = fget, py::arg("fset") = fset,
                                     py::arg("value_from_input") = value_from_input);
        },
        py::arg("fget") = py::none(), py::arg("fset") = py::none(), py::arg("value_from_input") = true);

    py::list all;
    for (const char *name : kSecretsExports) all.append(name);
    m.attr("__all__") = all;
}

}  // namespace trellic::varlume

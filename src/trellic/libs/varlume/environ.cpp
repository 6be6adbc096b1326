// Environment settings: a tree read from `os.environ`, each setting under a
// name made from its place in the tree (`dm.events_grace_period` reads
// DM_EVENTSGRACEPERIOD), with export to a mapping, a file or the environment.
#include "trellic/libs/varlume/vars.h"
#include "trellic/submodules.h"

namespace trellic::varlume {

namespace {

// A raw node's full name is its own name; any other follows the parent chain.
py::object env_fullname(py::handle node) {
    // A raw group also cuts the chain for what is below it, since a child builds on its parent's
    // full name: leaf `port` in raw group `db` under root `app` is `db.port`, not `app.db.port`.
    if (truthy(node.attr("_raw"))) return node.attr("_name");
    return base_fullname(node);
}

py::str env_name(py::handle var) {
    // A raw setting keeps its underscores and takes no group prefix: `api_key` reads API_KEY.
    if (truthy(var.attr("_raw"))) return py::str(var.attr("_name")).attr("upper")();
    py::object name = py::str(var.attr("_fullname"));
    // Underscores go first, since the dots turn into underscores next; the other way round the
    // separators would be removed too. One result is that `a_b` and `ab` in the same group share a
    // variable name, which `env_errors` reports.
    return name.attr("replace")("_", "").attr("replace")(".", "_").attr("upper")();
}

py::object environment() { return imported_module("os").attr("environ"); }

// Reads the setting's variable when its own group loads, then falls back to the
// default. "None" and the empty text count as unset.
void env_init_value(py::handle var) {
    py::object parent = var.attr("_parent");
    // A plain group (no load flag of its own) reads like an environment group
    // with the default arguments.
    py::object load = py::getattr(parent, "_load", py::bool_(true));
    // The flag of the direct parent alone decides; it is not inherited from groups further up.
    if (truthy(load)) {
        py::str name = var.attr("_get_env_name")();
        py::object text = environment().attr("get")(name);
        // The match is exact: "none" in lower case goes on to the conversion like any other text.
        if (!text.is_none() && text.equal(py::str("None"))) text = py::none();
        if (!text.is_none() && truthy(text)) {
            try {
                var.attr("_value") = var.attr("_from_str")(text);
            } catch (py::error_already_set &e) {
                // The conversion's own error goes on; the note tells which variable it was.
                py::object type_ = var.attr("_type_");
                // An annotation need not be a class. An object without `__name__`, such as the
                // None of a setting with no annotation, is named by its text.
                py::object type_name = py::getattr(type_, "__name__", py::str(type_));
                e.value().attr("add_note")(py::str("while reading the environment variable {} as \"{}\"")
                                               .format(name, type_name));
                // Rethrows the same exception object, so callers still catch the conversion's own
                // type, now with the note on it.
                throw;
            }
        } else {
            // Clears what an earlier load may have left, so that the default applies below.
            var.attr("_value") = py::none();
        }
    }
    // Tests for None, not for truth: an int setting with default 5 and the variable "0" stays 0,
    // and a False that was read is not replaced by a default of True.
    if (var.attr("_value").is_none()) var.attr("_value") = var.attr("_default");
}

// Validation runs first, so a tree with errors raises `ValidationErrors` before anything is
// exported; `dump` and `save_to_os_environ` both get their values through here.
py::dict env_vars(py::handle root) {
    root.attr("_validate")();
    py::dict mapping;
    // An optional setting without a value is exported as the text "None", which `env_init_value`
    // reads back as unset.
    for (py::handle var : root.attr("_flat")) mapping[var.attr("_get_env_name")()] = py::str(var.attr("_get_value")());
    py::dict upper;
    // `env_name` already gives upper case, so this pass matters for a leaf class that overrides
    // `_get_env_name`.
    for (auto item : mapping) upper[py::str(item.first).attr("upper")()] = item.second;
    return upper;
}

// Every setting's own errors, and one RedefinedVarError before those of each
// later setting whose variable name an earlier one already has.
py::list env_errors(py::handle root) {
    py::list result;
    py::list seen;
    for (py::handle var : root.attr("_flat")) {
        py::object name = var.attr("_get_env_name")();
        // Three settings that share a name give two of these errors, as the first one met is not
        // reported.
        if (seen.contains(name)) result.append(make_error("RedefinedVarError", py::dict(py::arg("var_name") = name)));
        seen.append(name);
        result.attr("extend")(var.attr("_get_errors")());
    }
    return result;
}

}  // namespace

TRELLIC_SUBMODULE("libs.varlume.environ", m) {
    VarClasses classes = var_classes();
    py::object bool_type = imported_module("builtins").attr("bool");
    m.attr("Group") = classes.VarGroup;

    py::object Var = classes.Var;
    // The parent's class is given as text because `EnvGroup` is built later and itself needs this
    // class.
    py::object EnvVar =
        PyClass(m, "EnvVar")
            .base(Var)
            .field("_raw", bool_type)
            .field("_parent", py::str("EnvGroup"))
            .def(
                "__init__",
                [Var](py::object self, py::object default_, py::object default_factory, py::object raw) {
                    Var.attr("__init__")(self, default_, default_factory);
                    self.attr("_raw") = raw;
                },
                py::arg("default") = py::none(), py::arg("default_factory") = py::none(), py::arg("raw") = false)
            .def_property_readonly("_fullname", [](py::object self) { return env_fullname(self); })
            .def("_get_env_name", [](py::object self) { return env_name(self); })
            .def("_init_value", [](py::object self) { env_init_value(self); })
            .build();

    // The mixin comes before `EnvVar` in the bases, so its `_init_value` and `_get_value` win: a
    // computed setting takes its value from the getter and does not read the environment.
    py::object ComputedEnvVar =
        PyClass(m, "ComputedEnvVar")
            .base(classes.ComputedMixin)
            .base(EnvVar)
            .def(
                "__init__",
                [mixin = classes.ComputedMixin, EnvVar](py::object self, py::object fget, py::object fset,
                                                         py::object raw) {
                    // The mixin's constructor must run first. It calls the next class's
                    // constructor without arguments, which resets `_raw` to false; the call after
                    // it then records the real flag and leaves the callables alone.
                    mixin.attr("__init__")(self, fget, fset);
                    EnvVar.attr("__init__")(self, py::arg("raw") = raw);
                },
                py::arg("fget") = py::none(), py::arg("fset") = py::none(), py::arg("raw") = false)
            .build();

    py::object VarGroup = classes.VarGroup;
    // The name may be None here because the parent's `_process` replaces it with the attribute
    // name the group is declared under.
    py::object EnvGroup =
        PyClass(m, "EnvGroup")
            .base(VarGroup[EnvVar])
            .field("_raw", bool_type)
            .field("_load", bool_type)
            .def(
                "__init__",
                [VarGroup](py::object self, py::object name, py::object raw, py::object load) {
                    VarGroup.attr("__init__")(self, name);
                    self.attr("_load") = load;
                    self.attr("_raw") = raw;
                },
                py::arg("name") = py::none(), py::arg("raw") = false, py::arg("load") = true)
            .def_property_readonly("_fullname", [](py::object self) { return env_fullname(self); })
            .build();

    PyClass(m, "Environ")
        .base(EnvGroup)
        .def(
            "__init__",
            [EnvGroup](py::object self, py::object name, py::object raw, py::object load) {
                // None and the empty text are both refused: the root's name starts the variable
                // name of every setting that has no raw node on its path.
                if (name.is_none() || !truthy(name)) {
                    raise_instance(trellic::import("libs.varlume.exceptions")
                                       .attr("VarlumeError")("Root needs to have a name"));
                }
                py::kwargs kwargs;
                kwargs["name"] = name;
                // The root does not load by default, while a nested `EnvGroup` does. With `load`
                // false, settings directly under the root take their defaults, but those in a
                // nested group still read the environment.
                kwargs["load"] = load;
                kwargs["raw"] = raw;
                // The flags have to be set before the tree is processed, as the leaves look at
                // them while they initialise; `init_root` runs the group's constructor first and
                // `_process` after it.
                init_root(self, EnvGroup.attr("__init__"), kwargs);
                // Without loading, required settings may still be empty and be assigned later, so
                // checking is left to the caller's `validate`.
                if (truthy(self.attr("_load"))) self.attr("_validate")();
            },
            py::arg("name"), py::arg("raw") = false, py::arg("load") = false)
        .def("get_env_vars", [](py::object self) { return self.attr("_get_env_vars")(); })
        .def("validate", [](py::object self) { return self.attr("_validate")(); })
        .def(
            "dump", [](py::object self, py::object path) { return self.attr("_dump")(path); }, py::arg("path"))
        .def("save_to_os_environ",
             [](py::object self) { environment().attr("update")(self.attr("get_env_vars")()); })
        .def("_get_env_vars", [](py::object self) { return env_vars(self); })
        .def_property_readonly("errors", [](py::object self) { return env_errors(self); })
        .build();

    def_function(
        m, "env_var",
        [EnvVar](py::object default_, py::object raw, py::object default_factory) {
            // Passed by keyword because the order differs: this function takes `raw` second, the
            // class takes it third.
            return EnvVar(py::arg("default") = default_, py::arg("raw") = raw,
                          py::arg("default_factory") = default_factory);
        },
        py::arg("default") = py::none(), py::arg("raw") = false, py::arg("default_factory") = py::none());
    def_function(
        m, "computed_env_var",
        [ComputedEnvVar](py::object fget, py::object fset, py::object raw) { return ComputedEnvVar(fget, fset, raw); },
        py::arg("fget") = py::none(), py::arg("fset") = py::none(), py::arg("raw") = false);

    py::list all;
    // The package copies just the names in this list, so a new public name has to be added here to
    // be reachable from it.
    for (const char *name : {"env_var", "Environ", "computed_env_var", "EnvGroup"}) all.append(name);
    m.attr("__all__") = all;
}

}  // namespace trellic::varlume

// Context settings: a tree of typed settings that lives only in memory. Values
// start from their defaults and change only by assignment through the groups.
#include "trellic/libs/varlume/vars.h"
#include "trellic/submodules.h"

namespace trellic::varlume {

TRELLIC_SUBMODULE("libs.varlume.ctx", m) {
    VarClasses classes = var_classes();
    m.attr("Group") = classes.VarGroup;

    py::object CtxVar = PyClass(m, "CtxVar").base(classes.Var).build();
    py::object ComputedCtxVar =
        PyClass(m, "ComputedCtxVar")
            .base(classes.ComputedMixin)
            .base(CtxVar)
            .def(
                "__init__",
                // A computed leaf has no default: the plain leaf's constructor runs
                // again without arguments once the callables are recorded.
                [mixin = classes.ComputedMixin, CtxVar](py::object self, py::object fget, py::object fset) {
                    mixin.attr("__init__")(self, py::arg("fget") = fget, py::arg("fset") = fset);
                    CtxVar.attr("__init__")(self);
                },
                py::arg("fget") = py::none(), py::arg("fset") = py::none())
            .build();
    py::object CtxGroup = PyClass(m, "CtxGroup").base(classes.VarGroup[CtxVar]).build();

    PyClass root(m, "Ctx");
    root.base(CtxGroup).def(
        "__init__",
        [CtxGroup](py::object self, py::object name) {
            py::kwargs kwargs;
            kwargs["name"] = name;
            init_root(self, CtxGroup.attr("__init__"), kwargs);
        },
        py::arg("name") = "");
    add_root_checks(root).build();

    def_function(
        m, "ctx_var",
        [CtxVar](py::object default_, py::object default_factory) {
            return CtxVar(py::arg("default") = default_, py::arg("default_factory") = default_factory);
        },
        py::arg("default") = py::none(), py::arg("default_factory") = py::none());
    def_function(
        m, "computed_ctx_var",
        [ComputedCtxVar](py::object fget, py::object fset) { return ComputedCtxVar(fget, fset); },
        py::arg("fget") = py::none(), py::arg("fset") = py::none());

    py::list all;
    for (const char *name : kCtxExports) all.append(name);
    m.attr("__all__") = all;
}

}  // namespace trellic::varlume

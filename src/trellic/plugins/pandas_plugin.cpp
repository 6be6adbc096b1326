// `PandasPlugin`: contributes the node kinds `Dataframe` and `Series`, so that
// the object tree compares pandas frames and series by their contents (their
// `equals`) instead of by their attribute dictionaries. A frame saved unchanged
// keeps its live object; a changed one is replaced by the new one.
//
// pandas is the program's library: the kinds find it in `sys.modules` at each
// call (nothing can be a frame before the program imported pandas).
#include <Python.h>

#include "trellic/objects/base.h"
#include "trellic/objects/module_members.h"
#include "trellic/plugins/plugins.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::plugins {

namespace {

// Whether the exact type of `value` is `pandas.<type_name>` (subclasses are not).
bool is_exactly(py::handle value, const char *type_name) {
    PyObject *pandas = PyImport_GetModule(py::str("pandas").ptr());
    if (!pandas) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object module = py::reinterpret_steal<py::object>(pandas);
    py::object type = attr_or_none(module, type_name);
    return reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())) == type.ptr();
}

py::object value_kind(py::module_ &m, const char *name, const char *pandas_type) {
    objects::Kind kind(m, name, {objects::member_class("HeavyObject")});
    kind.type_name(name).is_candidate(
        [pandas_type](py::handle, py::handle, py::handle py_obj, py::handle) { return is_exactly(py_obj, pandas_type); });
    kind.node().def(
        "values_equal",
        [](py::object self, py::object other) {
            return objects::NodeView(self).py_obj().attr("equals")(objects::NodeView(other).py_obj());
        },
        py::arg("other"));
    py::dict options = objects::record_options();
    options["eq"] = false;  // nodes are never equal by their values
    return kind.build(options);
}

}  // namespace

TRELLIC_SUBMODULE("plugins.pandas_plugin", m) {
    value_kind(m, "Dataframe", "DataFrame");
    value_kind(m, "Series", "Series");

    PyClass(m, "PandasPlugin")
        .base(plugin_class("Plugin"))
        .attr("NAME", py::str("Pandas"))
        .def("extra_kinds",
             [m](py::object) {
                 py::list kinds;
                 kinds.append(m.attr("Dataframe"));
                 kinds.append(m.attr("Series"));
                 return kinds;
             })
        .dataclass(identity_record_options());
}

}  // namespace trellic::plugins

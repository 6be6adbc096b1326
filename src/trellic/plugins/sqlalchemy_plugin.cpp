// `SqlalchemyPlugin`: a function frame that the tool may restart gets a
// savepoint on every active session of the process (`DbMemento`); a restart
// rolls them back, the frame's end commits them. It also replaces `Engine.__init__`
// when `sqlalchemy.engine.base` is imported.
//
// SQLAlchemy is the program's library: it is reached through the module handed
// to `on_import`, and its session registry is imported at each memento.
#include "trellic/core/record.h"
#include "trellic/plugins/plugins.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::plugins {

namespace {

constexpr const char *kEngineModule = "sqlalchemy.engine.base";

void open_savepoints(const ClassRef &cls, py::object self) {
    py::object sessions = py::module_::import("sqlalchemy.orm.session").attr("_sessions");
    super_attr(cls, self, "__post_init__")();
    py::object transactions = self.attr("transactions");
    for (auto session : py::list(sessions.attr("values")())) {
        if (!truthy(session.attr("is_active"))) continue;
        transactions.attr("append")(session.attr("begin_nested")());
    }
}

// Ends the savepoints newest first with `rollback` or `commit`; one that fails
// does not keep the others open, and the list ends empty.
void end_savepoints(py::object self, const char *how) {
    py::list transactions = self.attr("transactions");
    while (py::len(transactions) > 0) {
        py::object transaction = transactions.attr("pop")();
        if (!truthy(transaction.attr("is_active"))) continue;
        try {
            transaction.attr(how)();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

void patch_engine_init(py::object, py::object module) {
    py::object Engine = module.attr("Engine");
    py::object original = Engine.attr("__init__");
    patch_attribute(Engine, "__init__", make_signature_wrapper(original));
}

}  // namespace

TRELLIC_SUBMODULE("plugins.sqlalchemy_plugin", m) {
    py::object any = core::any_type();
    py::object list = py::module_::import("builtins").attr("list");

    ClassRef memento;
    PyClass body(m, "DbMemento");
    body.doc("The savepoints opened for one guarded function frame, oldest first.")
        .base(plugin_class("PluginMemento"))
        .field("transactions", any, core::late_factory(list));
    build_memento(
        body, memento, [memento](py::object self) { open_savepoints(memento, self); },
        [](py::object self, bool restoring) { end_savepoints(self, restoring ? "rollback" : "commit"); });

    PyClass(m, "SqlalchemyPlugin")
        .base(plugin_class("Plugin"))
        .attr("NAME", py::str("Sqlalchemy"))
        // Its mementos are for frames that a debugger holds at a breakpoint.
        .attr("MEMENTOS_NEED_DEBUGGER", py::bool_(true))
        // Passes the two values on: the manager's combined context takes a pair
        // from every plugin.
        .def("reload_context", [](py::object, py::object first, py::object second) { return pair_context(first, second); },
             py::arg("first"), py::arg("second"))
        .def("on_import",
             [](py::object self, py::object mod) {
                 if (is_named(mod, kEngineModule)) self.attr("patch_engine_init")(mod);
             },
             py::arg("mod"))
        .def("create_function_memento",
             [m](py::object self) -> py::object {
                 if (!truthy(self.attr("find_reloaded_function")())) return py::none();
                 return m.attr("DbMemento")(self);
             })
        .def("patch_engine_init", &patch_engine_init, py::arg("mod"))
        .dataclass(identity_record_options());
}

}  // namespace trellic::plugins

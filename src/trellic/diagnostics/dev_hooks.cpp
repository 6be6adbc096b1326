// Development and test hooks, and the test stages a build can be set up for.
//
// The hooks count what happened (reloads, page refreshes, cache loads) so that
// tests can read it, run the test's reload callbacks, and obey the developer
// switches of the build settings: start the code-injection test server, attach
// to a pydevd debugger on the loopback interface, force a start-up or reload
// error, delay the exit of a full reload. In a release build every developer
// switch is None, and nothing outside the build settings turns one on.
#include "trellic/diagnostics/dev_hooks.h"

#include "trellic/build_config.h"
#include "trellic/interop/interop.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::diagnostics {

namespace {

py::object dev_settings() { return trellic::build_settings().attr("dev"); }

[[noreturn]] void raise_runtime(const char *text) {
    raise_error(PyExc_RuntimeError, text);
}

void start(py::module_ m) {
    py::object dev = dev_settings();
    if (py::bool_(dev.attr("run_peerglass"))) {
        py::module_ peerglass = py::module_::import("peerglass");
        trellic::import("diagnostics.logger").attr("app_log").attr("debug")("Starting Peerglass");
        py::object server = peerglass.attr("Server")(py::arg("project_root") = py::none(),
                                                     py::arg("port") = dev.attr("peerglass_server_port"),
                                                     py::arg("timeout") = dev.attr("peerglass_timeout"));
        m.attr("peerglass_server") = server;
        server.attr("start")();
    }
    if (py::bool_(dev.attr("attach_pydevd"))) {
        py::module_ pydevd = py::module_::import("pydevd");
        py::object port = dev.attr("pydevd_port");
        if (!py::bool_(port)) {
            PyErr_SetNone(PyExc_AssertionError);
            throw py::error_already_set();
        }
        pydevd.attr("settrace")(py::arg("host") = "127.0.0.1", py::arg("port") = port, py::arg("suspend") = false);
        py::object debugger = pydevd.attr("get_global_debugger")();
        debugger.attr("prepare_to_run")();
        debugger.attr("_set_breakpoints_with_id") = false;
    }
}

void on_reload(py::object self) {
    self.attr("reload_count") = py::object(self.attr("reload_count")) + py::int_(1);
    if (py::bool_(dev_settings().attr("raise_reload_error"))) raise_runtime("Reload error");
    py::list callbacks = self.attr("reload_callbacks");
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(callbacks)); ++i) callbacks[i]();
}

}  // namespace

py::object dev_hooks() { return trellic::import("diagnostics.dev_hooks").attr("dev_hooks"); }

TRELLIC_SUBMODULE("diagnostics.dev_hooks", m) {
    py::object Enum = py::module_::import("enum").attr("Enum");
    py::list members;
    members.append(py::make_tuple("UNIT", "unit"));
    members.append(py::make_tuple("INTEGRATION", "integr"));
    members.append(py::make_tuple("E2E", "e2e"));
    members.append(py::make_tuple("CLUSTER", "cluster"));
    m.attr("TestType") = Enum("TestType", members, py::arg("module") = m.attr("__name__"),
                              py::arg("qualname") = "TestType",
                              py::arg("type") = py::module_::import("builtins").attr("str"));

    m.attr("peerglass_server") = py::none();
    py::object list_type = py::module_::import("builtins").attr("list");
    py::object DevHooks =
        PyClass(m, "DevHooks")
            .attr("reload_count", py::int_(0))
            .attr("page_reload_count", py::int_(0))
            .attr("reload_callbacks", py::list())
            .attr("cache_loads", py::module_::import("collections").attr("defaultdict")(list_type))
            .def("start", [m](py::object) { start(m); })
            .def("send_test_report", [](py::object) {
                py::module_::import("sentry_sdk").attr("capture_message")("Sentry test message");
            })
            .def("on_reload", &on_reload)
            .def("on_page_reload", [](py::object self) {
                self.attr("page_reload_count") = py::object(self.attr("page_reload_count")) + py::int_(1);
            })
            .def("enable", [](py::object) {
                if (py::bool_(dev_settings().attr("raise_startup_error"))) raise_runtime("Startup error");
            })
            .def("record_cache_load", [](py::object self, py::object name, py::object file) {
                self.attr("cache_loads")[name].attr("append")(file);
            }, py::arg("name"), py::arg("file"))
            .def("apply_delay", [](py::object) {
                py::object delay = dev_settings().attr("reload_delay");
                if (py::bool_(delay)) trellic::import("utils.utils").attr("sleep")(delay);
            })
            .build();
    m.attr("dev_hooks") = DevHooks();

    py::list all;
    all.append("TestType");
    all.append("dev_hooks");
    m.attr("__all__") = all;
}

}  // namespace trellic::diagnostics

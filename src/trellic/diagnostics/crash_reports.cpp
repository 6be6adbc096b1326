// Crash reports over the crash-report client library.
//
// The tool keeps no standing connection: every report starts a client bound to
// the DSN, hands it one event and replaces it with a client whose DSN is empty,
// which sends nothing. The DSN is a deployment setting with no built-in value, so
// by default no event leaves the machine while every call still runs. When one
// is set, local variables are kept out of the events (`with_locals=False`).
#include "trellic/diagnostics/crash_reports.h"

#include "trellic/build_config.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::diagnostics {

namespace {

py::module_ sentry() { return py::module_::import("sentry_sdk"); }
py::module_ this_module() { return trellic::import("diagnostics.crash_reports"); }

bool reporting_allowed() {
    py::object stage = trellic::build_settings().attr("test_type");
    if (!py::bool_(stage)) return true;
    return stage.equal(trellic::import("diagnostics.dev_hooks").attr("TestType").attr("CLUSTER"));
}

// The client runs with the library's default integrations (argv, atexit,
// excepthook, logging, modules, stdlib, threading, ...) and not the ones it
// would enable by importing every web framework it finds installed.
void init_crash_reports() {
    py::object dsn = trellic::import("app_constants").attr("CRASH_REPORT_DSN");
    if (py::bool_(dsn))
        sentry().attr("init")(dsn, py::arg("traces_sample_rate") = 1.0, py::arg("auto_enabling_integrations") = false,
                              py::arg("with_locals") = false);
    else
        sentry().attr("init")(dsn, py::arg("traces_sample_rate") = 1.0, py::arg("auto_enabling_integrations") = false);
}

void stop_crash_reports() { sentry().attr("init")("", py::arg("auto_enabling_integrations") = false); }

void report(const char *capture, py::handle what) {
    py::module_ m = this_module();
    m.attr("init_crash_reports")();
    sentry().attr(capture)(what);
    m.attr("stop_crash_reports")();
}

}  // namespace

void report_exception(py::handle exc) { this_module().attr("report_exception")(exc); }

TRELLIC_SUBMODULE("diagnostics.crash_reports", m) {
    // The gate runs at every call of a wrapped function, not when it is decorated.
    py::object Gate = PyClass(m, "_ReportingGate")
                          .def("__init__", [](py::object self, py::object fn) { self.attr("_fn") = fn; })
                          .def("__call__", [](py::object self, py::args args, py::kwargs kwargs) -> py::object {
                              if (!reporting_allowed()) return py::none();
                              return self.attr("_fn")(*args, **kwargs);
                          })
                          .build();
    def_function(m, "when_reporting_allowed", [Gate](py::object fn) {
        py::object gate = Gate(fn);
        py::module_::import("functools").attr("update_wrapper")(gate, fn);
        return gate;
    }, py::arg("fn"));
    py::object gated = m.attr("when_reporting_allowed");

    m.attr("init_crash_reports") = gated(py::cpp_function([] { init_crash_reports(); }, py::name("init_crash_reports")));
    m.attr("stop_crash_reports") = gated(py::cpp_function([] { stop_crash_reports(); }, py::name("stop_crash_reports")));
    m.attr("report_exception") = gated(py::cpp_function([](py::object exc) { report("capture_exception", exc); },
                                                        py::name("report_exception"), py::arg("exc")));
    m.attr("report_message") = gated(py::cpp_function([](py::object text) { report("capture_message", text); },
                                                      py::name("report_message"), py::arg("text")));
}

}  // namespace trellic::diagnostics

// Error output, process exit and the signal-handler registry (`utils.utils`).
//
// Several parts share the operating-system signals: each registers a callback
// with a priority for the signals it cares about, and one dispatcher, installed by
// the command line, calls them highest priority first.
//
// The dispatcher is never installed for the fault signals (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGPIPE): a Python-level handler only sets a flag and returns,
// so a native crash would re-fault forever, and SIGPIPE keeps the interpreter's
// own setting. For the terminating signals the callbacks run first (the log
// flush), then the signal goes on to whatever was in place before `install`: the
// default action ends the process as the signal would have, an ignored signal
// stays ignored, and an earlier Python handler is called. SIGINT is dispatched
// only: the core's interrupt callback decides what it does.
#include "trellic/interop/interop.h"
#include "trellic/utils/error_output.h"

#include <csignal>
#include <set>
#include <string>
#include <vector>
#include <algorithm>

#include "trellic/build_config.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/utils/colors.h"
#include "trellic/utils/utils/index.h"

namespace trellic::utils {

namespace {

py::module_ utils_module() { return trellic::import("utils.utils"); }

const std::set<int> &fault_signals() {
    static const std::set<int> s = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGPIPE};
    return s;
}

py::object signals_class() { return utils_module().attr("SignalHandlers"); }

// The interpreter's own module, as `signal` itself calls it (what `signal`
// adds is enumerations of the numbers and handlers, which the registry does not
// need): the handlers set and the dispositions found are the same.
py::module_ signal_module() { return py::module_::import("_signal"); }

void install(py::object cls) {
    py::module_ signal = signal_module();
    py::object dispatcher = cls.attr("on_interrupt");
    py::dict previous = cls.attr("_previous");
    py::list signals = trellic::import("utils.os_info").attr("signals");
    for (py::handle signum : signals) {
        if (fault_signals().count(py::cast<int>(signum))) continue;
        py::object current = signal.attr("getsignal")(signum);
        if (!current.equal(dispatcher)) previous[signum] = current;
        signal.attr("signal")(signum, dispatcher);
    }
}

// Passes a terminating signal on to the disposition it had before `install`.
void chain(py::object cls, py::handle signum, py::handle frame) {
    py::dict previous = cls.attr("_previous");
    if (!previous.contains(signum)) return;
    py::module_ signal = signal_module();
    py::object before = previous[signum];
    if (before.equal(signal.attr("SIG_IGN"))) return;
    if (!before.is_none() && !before.equal(signal.attr("SIG_DFL")) && PyCallable_Check(before.ptr())) {
        before(signum, frame);
        return;
    }
    // The default action: restore it and raise the signal again, so the process
    // ends with the status the signal gives.
    signal.attr("signal")(signum, signal.attr("SIG_DFL"));
    signal.attr("raise_signal")(signum);
    signal.attr("signal")(signum, cls.attr("on_interrupt"));
}

void on_interrupt(py::object cls, py::object signum, py::object frame) {
    py::list handlers = cls.attr("handlers");
    std::vector<std::pair<long, py::object>> selected;
    for (py::handle record : handlers) {
        py::object wanted = record.attr("signals");
        int found = PySequence_Contains(wanted.ptr(), signum.ptr());
        if (found < 0) throw py::error_already_set();
        if (found) selected.emplace_back(py::int_(record.attr("PRIORITY")).cast<long>(),
                                         py::reinterpret_borrow<py::object>(record));
    }
    std::stable_sort(selected.begin(), selected.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    for (auto &entry : selected) entry.second.attr("callback")(signum, frame);
    if (py::cast<int>(signum) != SIGINT) chain(cls, signum, frame);
}

}  // namespace

void print_error(py::handle text) {
    py::module_ sys = py::module_::import("sys");
    py::object settings = trellic::build_settings();
    py::object unit = trellic::import("diagnostics.dev_hooks").attr("TestType").attr("UNIT");
    bool unit_build = py::object(settings.attr("test_type")).equal(unit);
    py::object stream = sys.attr(unit_build ? "stderr" : "__stderr__");
    py::object line = py::object(colored(text, py::make_tuple(255, 0, 0))) + py::str("\n");
    stream.attr("write")(line);
    stream.attr("flush")();
}

void print_line(py::handle text, bool flush) {
    py::module_::import("builtins").attr("print")(py::str(text) + py::str("\n"), py::arg("end") = "",
                                                  py::arg("flush") = flush);
}

void sleep(py::handle seconds) { py::module_::import("time").attr("sleep")(seconds); }

void exit_process(int code) {
    py::object delay = trellic::build_settings().attr("exit_delay");
    py::module_ utils = utils_module();
    if (!delay.is_none()) utils.attr("sleep")(delay);

    py::object handle = trellic::import("core.core_handle").attr("core_handle");
    if (py::bool_(handle.attr("is_ready")())) handle.attr("core").attr("shutdown")();

    py::object builtins = py::module_::import("builtins");
    py::str text = py::str("Exiting with code ") + py::str(builtins.attr("format")(code, ""));
    trellic::import("diagnostics.logger").attr("app_log").attr("info")(text);

    // The user's buffered output would be lost by `os._exit`.
    py::module_ sys = py::module_::import("sys");
    for (const char *name : {"stdout", "stderr"}) {
        try {
            py::object stream = sys.attr(name);
            if (!stream.is_none()) stream.attr("flush")();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }

    py::module_::import("os").attr("_exit")(code);
    // Only a replaced `os._exit` returns.
    if (has_attr(builtins, "quit")) builtins.attr("quit")(code);
    PyErr_SetNone(PyExc_SystemExit);
    throw py::error_already_set();
}

void add_signal_handler(py::handle callback, py::handle signals, int priority) {
    py::object record = utils_module().attr("SignalHandler")(py::arg("callback") = callback,
                                                             py::arg("signals") = signals,
                                                             py::arg("PRIORITY") = priority);
    signals_class().attr("add_handler")(record);
}

void define_error_output(py::module_ &m) {
    py::module_ typing = py::module_::import("typing");
    py::object int_type = py::module_::import("builtins").attr("int");

    PyClass(m, "SignalHandler")
        .field("callback", typing.attr("Callable"))
        .field("signals", typing.attr("List")[int_type])
        .field("PRIORITY", int_type)
        .dataclass();

    PyClass(m, "SignalHandlers")
        .attr("handlers", py::list())
        .attr("_previous", py::dict())
        .def_classmethod("add_handler", [](py::object cls, py::object handler) {
            cls.attr("handlers").attr("append")(handler);
        }, py::arg("cls"), py::arg("handler"))
        .def_classmethod("install", [](py::object cls) { install(cls); })
        .def_classmethod("on_interrupt", &on_interrupt, py::arg("cls"), py::arg("signum"), py::arg("frame"))
        .build();

    def_function(m, "sleep", [](py::object seconds) { sleep(seconds); }, py::arg("seconds"));
    def_function(m, "print_error", [](py::object text) { print_error(text); }, py::arg("text"));
    def_function(m, "exit_process", [](int code) { exit_process(code); }, py::arg("code"));

    py::list all;
    for (const char *name : {"exit_process", "sleep", "print_error"}) all.append(name);
    m.attr("__all__") = all;
}

}  // namespace trellic::utils

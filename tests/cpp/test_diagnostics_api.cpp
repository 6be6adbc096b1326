// The C++ interface of the package logger and of caught Python exceptions.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/eval.h>

#include "trellic/diagnostics/errors.h"
#include "trellic/diagnostics/handled_exception.h"
#include "trellic/diagnostics/logger.h"

namespace py = pybind11;
using namespace trellic::diagnostics;

namespace {

// Attaches a recording handler to app_log's standard logger; returns the list.
py::list record_app_log() {
    py::module_::import("house_probe");
    py::dict scope;
    scope["log"] = app_log();
    // The returned list is the very one the handler appends to, so it keeps filling as the test
    // logs. Each call attaches a new handler with its own empty list, so a test counts only what
    // was logged after its own call.
    py::exec(R"(
import logging
class Records(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []
    def emit(self, record):
        self.records.append(record)
handler = Records()
log._logger.addHandler(handler)
records = handler.records
)", scope);
    return scope["records"];
}

}  // namespace

TEST(LoggerApi, ForwardsLevelsDataAndPrefix) {
    py::list records = record_app_log();
    py::dict data;
    data["k"] = 1;
    log_info("info text", data);
    log_warning("warn text");
    // Leaves no record: with the level at INFO the four calls yield three records, so the
    // sub-logger's message is at index 2, not 3.
    log_debug("dropped at INFO");
    sub_logger("Part").attr("info")("from part");
    EXPECT_TRUE(log_enabled(LEVEL_INFO));
    EXPECT_FALSE(log_enabled(LEVEL_DEBUG));
    ASSERT_EQ(py::len(records), 3u);
    EXPECT_EQ(std::string(py::str(records[0].attr("msg"))), "info text");
    // Identity, not equality: the handler must receive the caller's dict itself on the record, not
    // a copy.
    EXPECT_TRUE(py::object(records[0].attr("data")).is(data));
    EXPECT_EQ(std::string(py::str(records[1].attr("levelname"))), "WARNING");
    EXPECT_EQ(std::string(py::str(records[2].attr("msg"))), "(Part) from part");
}

TEST(LoggerApi, TracebackOfAnExceptionCaughtInCpp) {
    py::list records = record_app_log();
    try {
        py::exec("def failing():\n    raise KeyError('lost key')\nfailing()\n");
        FAIL() << "no exception";
    } catch (py::error_already_set &e) {
        py::object exc = exception_value(e);
        // Catching the error in C++ does not make it the exception Python is handling. This guard
        // does so for its scope, which lets the logger find the traceback; it ends with the catch
        // block, before `sys.exc_info()` is checked below.
        HandlingException handling(exc);
        log_error("caught", py::none(), /*include_traceback=*/true);
    }
    ASSERT_EQ(py::len(records), 1u);
    std::string text = py::str(records[0].attr("data")["traceback"]);
    EXPECT_NE(text.find("in failing"), std::string::npos) << text;
    EXPECT_NE(text.find("KeyError: 'lost key'"), std::string::npos) << text;
    // The handled exception is restored afterwards.
    EXPECT_TRUE(py::module_::import("sys").attr("exc_info")()[py::int_(0)].is_none());
}

TEST(HandledException, ReraiseKeepsTracebackAndCurrentValueConverts) {
    // Declared outside the try block so that the exception object outlives the C++ error that
    // carried it and can be raised again.
    py::object exc;
    try {
        py::exec("def inner():\n    raise ValueError('v')\ninner()\n");
    } catch (py::error_already_set &e) {
        exc = exception_value(e);
    }
    ASSERT_TRUE(exc);
    try {
        reraise(exc);
    } catch (py::error_already_set &e) {
        EXPECT_TRUE(e.value().is(exc));
        EXPECT_FALSE(e.trace().is_none());
    }
    try {
        // This is a plain C++ exception type of pybind11, not `error_already_set`, so no Python
        // exception object exists until `current_exception_value` makes one.
        throw py::key_error("from c++");
    } catch (...) {
        py::object value = current_exception_value();
        EXPECT_TRUE(py::isinstance(value, py::module_::import("builtins").attr("KeyError")));
        EXPECT_TRUE(is_ordinary_exception(value));
    }
    // `KeyboardInterrupt` derives from `BaseException` but not from `Exception`, so it must not
    // count as ordinary.
    py::object interrupt = py::module_::import("builtins").attr("KeyboardInterrupt")();
    EXPECT_FALSE(is_ordinary_exception(interrupt));
}

// The C++ guards make the same decisions as the Python context managers.
TEST(Guards, CppGuardsWrapPassAndEnd) {
    py::module_::import("house_probe");
    py::dict scope;
    // Reports are collected in a list instead of being sent on, so the test can count them, and
    // text written to `sys.__stderr__` goes to a buffer.
    py::exec(R"(
import sys, io
from house_probe.diagnostics import crash_reports, logger
from house_probe.utils import utils
reports = []
crash_reports.report_exception = reports.append
sys.__stderr__ = io.StringIO()
)", scope);
    // Builds a callable for the guards, which run the code themselves; the captured pointer stays
    // valid because the callers pass string literals.
    auto raise_python = [](const char *code) { return [code] { py::exec(code); }; };

    bool handled = false;
    try {
        guard_internal_errors(raise_python("raise ValueError('v')"));
    } catch (py::error_already_set &e) {
        handled = e.matches(error_type("HandledError"));
        EXPECT_TRUE(py::isinstance(e.value().attr("exception"), py::module_::import("builtins").attr("ValueError")));
    }
    EXPECT_TRUE(handled);
    EXPECT_EQ(py::len(scope["reports"]), 1u);

    bool passed = false;
    try {
        guard_internal_errors(raise_python("raise KeyboardInterrupt"));
    } catch (py::error_already_set &e) {
        passed = e.matches(PyExc_KeyboardInterrupt);
    }
    EXPECT_TRUE(passed);

    bool user_error = false;
    try {
        guard_user_code([] { throw py::key_error("from c++"); });
    } catch (py::error_already_set &e) {
        user_error = e.matches(error_type("UserCodeError"));
    }
    EXPECT_TRUE(user_error);

    bool ran_on = false;
    // The guard must swallow the `KeyError`: if it escaped, the line after it would not run.
    guard_all_errors(raise_python("{}['missing']"), /*critical=*/false);
    ran_on = true;
    EXPECT_TRUE(ran_on);

    bool internal_passes = false;
    try {
        py::dict data;
        data["reason"] = "Changed base class";
        // An internal error raised inside user code keeps its type instead of becoming a
        // `UserCodeError`, and its data stays out of the message, which is empty.
        guard_user_code([&] { raise_internal_error(data); });
    } catch (py::error_already_set &e) {
        internal_passes = e.matches(error_type("InternalError"));
        EXPECT_EQ(std::string(py::str(e.value())), "");
    }
    EXPECT_TRUE(internal_passes);
    // Still the one report from the `ValueError` at the start: the interrupt, the user error, the
    // non-critical error and the internal error added none.
    EXPECT_EQ(py::len(scope["reports"]), 1u);
}

// Crash reports: one event per internal failure, sent only in builds that may
// report (no test stage, or the cluster stage).
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::diagnostics {

namespace py = pybind11;

// `crash_reports.report_exception(exc)`, looked up at the call.
void report_exception(py::handle exc);

}  // namespace trellic::diagnostics

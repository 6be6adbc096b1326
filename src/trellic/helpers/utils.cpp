// Wait-and-retry helper: polls a condition a bounded number of times, or calls
// an action again while it raises.
//
// An attempt that raises is repeated at once, except on the last attempt, whose
// error propagates. Interruptions (KeyboardInterrupt, SystemExit and the other
// exceptions outside `Exception`) always propagate.
#include <Python.h>

#include "trellic/interop/interop.h"
#include "trellic/submodules.h"

namespace trellic {

namespace {

namespace py = pybind11;

py::object retry(py::object tries, py::object interval, py::object condition, py::object on_timeout,
                 py::object before_try, py::object raise_on_timeout) {
    py::object result = py::none();
    long count = py::int_(tries).cast<long>();
    for (long i = 0; i < count; ++i) {
        try {
            if (!before_try.is_none()) before_try();
            result = condition.is_none() ? py::object(py::bool_(true)) : condition();
        } catch (py::error_already_set &e) {
            if (i == count - 1 || !e.matches(PyExc_Exception)) throw;
            continue;
        }
        if (py::bool_(result)) return result;
        py::module_::import("time").attr("sleep")(interval);
    }
    if (!on_timeout.is_none()) on_timeout();
    if (py::bool_(raise_on_timeout)) raise_error(PyExc_RuntimeError, "Timeout waiting for condition");
    return result;
}

}  // namespace

TRELLIC_SUBMODULE("helpers.utils", m) {
    def_function(m, "retry", &retry, py::arg("tries"), py::arg("interval"), py::arg("condition") = py::none(),
                 py::arg("on_timeout") = py::none(), py::arg("before_try") = py::none(),
                 py::arg("raise_on_timeout") = false,
                 "Polls `condition` up to `tries` times, `interval` seconds apart, and returns its first truthy "
                 "result; an attempt that raises is repeated at once.");
    py::list all;
    all.append("retry");
    m.attr("__all__") = all;
}

}  // namespace trellic

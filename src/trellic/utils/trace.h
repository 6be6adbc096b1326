// C++ interface of `utils.trace`: switching the calling thread's trace function.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace trellic::utils {

namespace py = pybind11;

// Calls `sys.settrace(trace_func)` with everything written to `sys.stderr`
// during the call dropped; the stream that was in place comes back afterwards.
void settrace_quietly(py::handle trace_func);

// Runs the scope with no trace function on the calling thread and puts the one
// that was installed on entry back on leaving.
class NoTraceScope {
public:
    NoTraceScope();
    ~NoTraceScope();  // restores, if restore() has not run; errors are reported as unraisable
    void restore();   // puts the previous trace function back now; may raise
    NoTraceScope(const NoTraceScope &) = delete;
    NoTraceScope &operator=(const NoTraceScope &) = delete;

private:
    py::object previous_;
    bool restored_ = false;
};

// Runs `body` as `with debugger_trace.trace(traced()):` runs it: under the trace
// function stored at start when `traced()` says so, else untraced, and with the
// trace function of the entry put back. `traced` is asked only when a trace
// function is stored.
void with_debugger_trace(const std::function<bool()> &traced, const std::function<void()> &body);

}  // namespace trellic::utils

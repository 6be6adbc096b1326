#include "trellic/core/py_support.h"

namespace trellic::core {

namespace {

// Calls `exit(type, value, tb)` for the current C++ exception state of `error`.
bool offer(py::object &exit, const py::error_already_set &error) {
    py::object trace = error.trace() ? error.trace() : py::none();
    // As in a `with` statement: the value's `__traceback__` is the traceback given.
    if (!trace.is_none() && PyExceptionInstance_Check(error.value().ptr()))
        PyException_SetTraceback(error.value().ptr(), trace.ptr());
    py::object suppress = exit(error.type(), error.value(), trace);
    return PyObject_IsTrue(suppress.ptr()) == 1;
}

}  // namespace

bool with_context(py::object cm, const std::function<void()> &body) {
    py::object exit = cm.attr("__exit__");
    cm.attr("__enter__")();
    try {
        body();
    } catch (py::error_already_set &error) {
        if (!offer(exit, error)) throw;
        return false;
    } catch (py::builtin_exception &e) {
        e.set_error();
        py::error_already_set error;
        if (!offer(exit, error)) throw error;
        return false;
    }
    exit(py::none(), py::none(), py::none());
    return true;
}

py::object import_pydevd() {
    py::object modules = py::module_::import("sys").attr("modules");
    if (modules.contains("pydevd")) return modules["pydevd"];
    py::object environ = py::module_::import("os").attr("environ");
    const char *name = "PYDEVD_DISABLE_FILE_VALIDATION";
    py::object saved = environ.attr("get")(name);
    environ[name] = "1";
    auto restore = [&] {
        if (saved.is_none())
            environ.attr("pop")(name, py::none());
        else
            environ[name] = saved;
    };
    try {
        py::object pydevd = py::module_::import("pydevd");
        restore();
        return pydevd;
    } catch (...) {
        restore();
        throw;
    }
}

bool pydevd_loaded() {
    // An entry of None is an import blocked on purpose.
    py::object modules = py::module_::import("sys").attr("modules");
    return !modules.attr("get")("pydevd").is_none() || !modules.attr("get")("_pydevd_bundle").is_none();
}

bool pydevd_importable() {
    if (pydevd_loaded()) return true;
    return !py::module_::import("importlib.util").attr("find_spec")("pydevd").is_none();
}

std::string text_of(py::handle value) {
    return py::str(py::module_::import("builtins").attr("format")(value, ""));
}

}  // namespace trellic::core

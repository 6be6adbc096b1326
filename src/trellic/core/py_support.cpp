#include "trellic/core/py_support.h"
#include "trellic/interop/interop.h"
#include "trellic/submodules.h"

namespace trellic::core {

py::object import_pydevd() {
    py::object modules = imported_module("sys").attr("modules");
    if (modules.contains("pydevd")) return modules["pydevd"];
    py::object environ = imported_module("os").attr("environ");
    const char *name = "PYDEVD_DISABLE_FILE_VALIDATION";
    py::object saved = environ.attr("get")(name);
    environ[name] = "1";
    auto restore = [&] {
        if (saved.is_none())
            environ.attr("pop")(name, py::none());
        else
            environ[name] = saved;
    };
    {
        ScopeFail cleanup([&] { restore(); });
        py::object pydevd = py::module_::import("pydevd");
        restore();
        return pydevd;
    }
}

bool pydevd_loaded() {
    // An entry of None is an import blocked on purpose.
    py::object modules = imported_module("sys").attr("modules");
    return !modules.attr("get")("pydevd").is_none() || !modules.attr("get")("_pydevd_bundle").is_none();
}

bool pydevd_importable() {
    if (pydevd_loaded()) return true;
    return !py::module_::import("importlib.util").attr("find_spec")("pydevd").is_none();
}

}  // namespace trellic::core

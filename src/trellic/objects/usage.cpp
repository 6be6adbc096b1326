// Usage search: the other modules whose own binding of a changed object goes
// stale. The source model records, for every parsed file, the full names it
// imports by name and the modules it star-imports from; each file found gets
// the module updates of the modules loaded from it.
#include "trellic/core/core_handle.h"
#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/objects/base.h"
#include "trellic/objects/internal.h"
#include "trellic/submodules.h"

namespace trellic::objects {

namespace {

// The module updates for one file; the module kinds are looked up at the call.
void append_updates(py::list &out, py::handle path) {
    py::object UpdateModule = trellic::import("objects.modules").attr("UpdateModule");
    extend(out, UpdateModule.attr("build")(py::arg("path") = path));
}

bool same_file(py::handle entry, py::handle own, py::handle own_path) {
    if (entry.is(own)) return true;
    if (own_path.is_none()) return false;
    return py::object(py::reinterpret_borrow<py::object>(entry).attr("path")).equal(own_path);
}

}  // namespace

PyObject *builtins_module() {
    static PyObject *const builtins = py::module_::import("builtins").release().ptr();  // lives as long as the process
    return builtins;
}

// The core handle's lookup without the import of the constants module at
// every call: the builtin's name is a constant, read once.
py::object running_core() {
    static PyObject *name = [] {
        py::object text = trellic::import("app_constants").attr("CORE_BUILTIN_NAME");
        return PyUnicode_InternFromString(py::str(text).cast<std::string>().c_str());
    }();
    PyObject *core = PyObject_GetAttr(builtins_module(), name);
    if (!core) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return core::running_core();
    }
    py::object found = py::reinterpret_steal<py::object>(core);
    if (!truthy(found)) return core::running_core();
    return found;
}

py::str qualified_name(py::handle node) {
    py::object n = py::reinterpret_borrow<py::object>(node);
    return py::str(text_of(NodeView(n).module().fullname()) + "." + text_of(n.attr("relative_name")));
}

py::list find_uses(py::handle node) {
    py::object n = py::reinterpret_borrow<py::object>(node);
    py::list out;
    py::object name = n.attr("qualified_name")();
    diagnostics::log_info(py::str("Looking for use \"" + text_of(diagnostics::alias_dotted_name(name)) + "\""));
    NodeView module = NodeView(n).module();
    py::object entries = module.attr("source_registry").attr("users_of")(name);
    py::object own = module.source_symbol();
    py::object own_path = own.is_none() ? py::none() : py::getattr(own, "path", py::none());
    py::list others, display;
    for (py::handle entry : entries) {
        if (same_file(entry, own, own_path)) continue;
        others.append(entry);
        display.append(diagnostics::alias_dotted_name(entry.attr("fullname")));
    }
    if (py::len(display) > 0)
        diagnostics::log_info(py::str("Modules with use \"" + std::string(py::repr(display)) + "\""));
    else
        diagnostics::log_info(py::str("No modules with use"));
    for (py::handle entry : others) append_updates(out, entry.attr("path"));
    return out;
}

py::list user_module_actions(py::handle node) {
    py::object n = py::reinterpret_borrow<py::object>(node);
    py::list out;
    py::object registry = running_core().attr("source_registry");
    py::object entries = registry.attr("star_importers")(NodeView(n).module().source_symbol());
    for (py::handle entry : entries) append_updates(out, entry.attr("path"));
    return out;
}

}  // namespace trellic::objects

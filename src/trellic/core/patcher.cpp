// The Patcher applies one reload to the running program and undoes it when the
// reload fails. It executes the module updates of a changed file into a journal
// under the file's own lock, and on request reverts that journal newest first;
// modules whose update was undone are queued and updated again at the start of
// the next reload.
#include "trellic/core/py_support.h"
#include "trellic/core/record.h"
#include "trellic/interop/interop.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::core {

namespace {

// Looked up at each use: later parts (and tests) provide the module updates.
py::object UpdateModule() { return mod("objects.modules").attr("UpdateModule"); }

void apply(py::object self, py::object path) {
    py::object actions = UpdateModule().attr("build")(path);
    py::object journal = self.attr("journal");
    for (auto action : actions) action.attr("execute")(journal);
}

py::object apply_patches(py::object self, py::object path) {
    self.attr("clear")();
    self.attr("apply")(path);
    py::list pending = self.attr("pending_modules");
    while (pending.size() > 0) {
        py::object module = pending.attr("pop")(0);
        if (truthy(module.attr("is_updated_in")(self.attr("journal")))) continue;
        self.attr("apply")(module.attr("path"));
    }
    return self.attr("journal");
}

py::object patch_locked(py::object self, py::object path) {
    // A Python lock: acquiring it releases the GIL while it waits.
    py::object lock = self.attr("path_locks")[path];
    lock.attr("acquire")();
    {
        ScopeFail cleanup([&] { lock.attr("release")(); });
        py::object journal = self.attr("apply_patches")(path);
        lock.attr("release")();
        return journal;
    }
}

void revert_all(py::object self) {
    py::list journal = self.attr("journal");
    py::list pending = self.attr("pending_modules");
    py::object update_module = UpdateModule();
    for (auto action : journal) {
        if (py::isinstance(action, update_module)) pending.append(action.attr("target_module"));
        action.attr("before_revert")();
    }
    for (auto action : py::module_::import("builtins").attr("reversed")(journal)) action.attr("revert")();
    pending.attr("reverse")();
}

}  // namespace

TRELLIC_SUBMODULE("core.patcher", m) {
    py::object any = any_type();
    py::object list = py::module_::import("builtins").attr("list");
    py::object lock_factory = py::cpp_function(
        [] {
            return py::module_::import("collections")
                .attr("defaultdict")(py::module_::import("threading").attr("Lock"));
        },
        py::name("path_locks"));
    PyClass(m, "Patcher")
        .field("core", any)
        .field("journal", any, late_factory(list))
        .field("pending_modules", any, late_factory(list))
        .field("path_locks", any, late_factory(lock_factory))
        .def("__post_init__", [](py::object) { mod("diagnostics.logger").attr("app_log").attr("info")("Creating Patcher"); })
        .def("clear", [](py::object self) { self.attr("journal") = py::list(); })
        .def("apply", &apply, py::arg("path"))
        .def("apply_patches", &apply_patches, py::arg("path"))
        .def("patch_locked", &patch_locked, py::arg("path"))
        .def("revert_all", &revert_all)
        .dataclass(record_options());
}

}  // namespace trellic::core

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
#include "trellic/utils/code.h"

namespace trellic::core {

namespace {

// Looked up at each use: later parts (and tests) provide the module updates.
py::object UpdateModule() { return mod("objects.modules").attr("UpdateModule"); }

void apply(py::object self, py::object path) {
    py::object actions = UpdateModule().attr("build")(path);
    py::object journal = self.attr("journal");
    for (auto action : actions) action.attr("execute")(journal);
}

// Undoes the journal's actions from `mark` on, newest first, and drops them.
void revert_from(py::list journal, size_t mark) {
    py::list part;
    for (size_t i = mark; i < journal.size(); ++i) part.append(journal[i]);
    utils::InOneGo in_one_go;  // the program sees the actions undone all at once
    for (auto action : part) {
        action.attr("before_revert")();
        utils::InOneGo::keep_bound();
    }
    for (auto action : py::module_::import("builtins").attr("reversed")(part)) {
        action.attr("revert")();
        utils::InOneGo::keep_bound();
    }
    if (PySequence_DelSlice(journal.ptr(), static_cast<Py_ssize_t>(mark), static_cast<Py_ssize_t>(journal.size())) < 0)
        throw py::error_already_set();
}

py::object apply_patches(py::object self, py::object path) {
    self.attr("clear")();
    self.attr("apply")(path);
    // A module updated again because an earlier reload was undone: when it
    // still cannot be updated (its file keeps a refused change, the user was
    // told when it was saved), only its own actions are undone and it stays
    // queued; the reload of the saved file goes on, and is not failed for
    // another file's change.
    py::list pending = self.attr("pending_modules");
    py::list journal = self.attr("journal");
    py::list still_pending;
    while (pending.size() > 0) {
        py::object module = pending.attr("pop")(0);
        if (truthy(module.attr("is_updated_in")(journal))) continue;
        size_t mark = journal.size();
        try {
            self.attr("apply")(module.attr("path"));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::dict data;
            data["module"] = has_attr(module, "fullname") ? py::object(module.attr("fullname")) : py::object(py::none());
            data["error"] = py::str(e.value());
            mod("diagnostics.logger").attr("app_log").attr("info")("Queued module still out of step", data);
            revert_from(journal, mark);
            still_pending.append(module);
        }
    }
    for (auto module : still_pending) pending.append(module);
    return journal;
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
    utils::InOneGo in_one_go;  // the program sees the actions undone all at once
    for (auto action : journal) {
        if (py::isinstance(action, update_module)) pending.append(action.attr("target_module"));
        action.attr("before_revert")();
        utils::InOneGo::keep_bound();
    }
    for (auto action : py::module_::import("builtins").attr("reversed")(journal)) {
        action.attr("revert")();
        utils::InOneGo::keep_bound();
    }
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

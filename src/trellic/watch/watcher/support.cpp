#include "trellic/interop/interop.h"
#include "trellic/watch/watcher/support.h"

#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/submodules.h"

namespace trellic::watch {

py::object make_path(py::handle value) { return py::module_::import("pathlib").attr("Path")(value); }

std::string shown_path(py::handle path) { return py::str(diagnostics::alias_path(path)); }

bool is_handled_error(py::handle exc) { return py::isinstance(exc, diagnostics::error_type("HandledError")); }

HeldLock::HeldLock(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }

HeldLock::~HeldLock() {
    try {
        lock_.attr("release")();
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("releasing the event merger's lock");
    }
}

}  // namespace trellic::watch

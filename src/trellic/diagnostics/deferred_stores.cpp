#include "trellic/diagnostics/deferred_stores.h"

#include <pybind11/pybind11.h>

#include <utility>

#include "trellic/diagnostics/handled_exception.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/utils/code.h"

namespace trellic::diagnostics {

namespace py = pybind11;

namespace {

thread_local DeferredStores *innermost = nullptr;

}  // namespace

DeferredStores::DeferredStores() : outer_(innermost) { innermost = this; }

DeferredStores::~DeferredStores() { innermost = outer_; }

void DeferredStores::run() {
    std::vector<std::function<void()>> work;
    work.swap(queued_);
    for (auto &store : work) {
        // Each store may take long (pickling a large file's tree, compiling its
        // module): the program's threads get their turn between them.
        utils::let_other_threads_run(true);
        try {
            store();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            HandlingException handling(exception_value(e));
            log_warning(py::str("Couldn't store a cache entry"), py::none(), /*include_traceback=*/true);
        }
    }
}

void defer_store(std::function<void()> work) {
    if (innermost) innermost->queued_.push_back(std::move(work));
    else work();
}

}  // namespace trellic::diagnostics

#include "trellic/diagnostics/deferred_stores.h"

#include <pybind11/pybind11.h>

#include <map>
#include <utility>

#include "trellic/diagnostics/handled_exception.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/tool_scope.h"
#include "trellic/utils/code.h"

namespace trellic::diagnostics {

namespace py = pybind11;

namespace {

thread_local DeferredStores *innermost = nullptr;

// A failure of one store is a warning; the others still run.
void run_store(const std::function<void()> &store) {
    try {
        store();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        HandlingException handling(exception_value(e));
        log_warning(py::str("Couldn't store a cache entry"), py::none(), /*include_traceback=*/true);
    }
}

// Kept for the exit, by key; never destroyed (what it holds is Python's, and a
// process may end without running it).
std::map<std::string, std::function<void()>> &exit_stores() {
    static auto *stores = new std::map<std::string, std::function<void()>>();
    return *stores;
}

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
        run_store(store);
    }
}

void defer_store(std::function<void()> work) {
    if (innermost) innermost->queued_.push_back(std::move(work));
    else work();
}

void defer_store(const std::string &key, double cost_ms, std::function<void()> work) {
    // About what the program's threads may wait in one go, with the other steps.
    constexpr double kLongestStoreWhileRunningMs = 20;
    if (innermost && cost_ms > kLongestStoreWhileRunningMs) {
        exit_stores()[key] = std::move(work);
    } else {
        exit_stores().erase(key);
        defer_store(std::move(work));
    }
}

void run_exit_stores() {
    ToolScope tool;
    std::map<std::string, std::function<void()>> work;
    work.swap(exit_stores());
    for (auto &entry : work) run_store(entry.second);
}

}  // namespace trellic::diagnostics

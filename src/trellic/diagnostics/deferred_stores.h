// Cache stores kept off the path to the new code.
//
// A reload stores what it derived from the new text (the source model's tree,
// the guarded code) for the next run of the program; nothing in the running
// program waits for those writes. While a `DeferredStores` scope lives on a
// thread, `defer_store(work)` queues the work and `run()` does it, in order;
// without a scope the work is done at once.
//
//     diagnostics::DeferredStores stores;
//     reload();            // its stores are queued
//     stores.run();        // then written
//
// The work is built by the caller with everything it stores already fixed (an
// entry made from the text that was compiled), so waiting changes nothing in
// what is written. A failure of one piece of work is logged as a warning and the
// others still run; what a scope did not run when it ends is dropped (the next
// run of the program is only a cache miss).
//
// Work too long to do while the program runs (making a large module's whole
// code holds the interpreter in one call) waits for the program's exit:
// `defer_store(key, cost_ms, work)`, given what the work is expected to take,
// either does it as above or, in a scope and when long, keeps it, the latest per
// key, for `run_exit_stores()` (the core's shutdown); work for the key that is
// done meanwhile drops what was kept. An entry is checked against the digest of the file it was
// made from, so a program killed before its shutdown leaves at worst an entry
// that is a miss for the new text.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace trellic::diagnostics {

class DeferredStores {
public:
    DeferredStores();
    ~DeferredStores();
    DeferredStores(const DeferredStores &) = delete;
    DeferredStores &operator=(const DeferredStores &) = delete;

    void run();

private:
    friend void defer_store(std::function<void()> work);
    std::vector<std::function<void()>> queued_;
    DeferredStores *outer_;
};

void defer_store(std::function<void()> work);

void defer_store(const std::string &key, double cost_ms, std::function<void()> work);
void run_exit_stores();

}  // namespace trellic::diagnostics

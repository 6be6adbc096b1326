// Cleanup that runs however a scope is left, in place of hand-written
// `catch (...) { undo(); throw; }`:
//
//     ScopeExit release([&] { lock.attr("release")(); });   // always
//     ScopeFail undo([&] { self.attr("_loop") = "idle"; });  // only on an exception
//
// While an exception leaves the scope, an error of the cleanup itself is dropped
// and the first exception goes on (a destructor cannot replace it); on a normal
// exit the cleanup's error propagates as usual.
#pragma once

#include <exception>
#include <utility>

namespace trellic {

template <typename F, bool OnlyOnFailure>
class ScopeGuard {
public:
    explicit ScopeGuard(F f) : f_(std::move(f)), unwinding_(std::uncaught_exceptions()) {}
    ScopeGuard(const ScopeGuard &) = delete;
    ScopeGuard &operator=(const ScopeGuard &) = delete;

    // The cleanup is no longer wanted (the work it undoes was kept).
    void dismiss() { armed_ = false; }

    ~ScopeGuard() noexcept(false) {
        if (!armed_) return;
        if (std::uncaught_exceptions() > unwinding_) {
            try {
                f_();
            } catch (...) {
            }
        } else if (!OnlyOnFailure) {
            f_();
        }
    }

private:
    F f_;
    int unwinding_;
    bool armed_ = true;
};

template <typename F>
struct ScopeExit : ScopeGuard<F, false> {
    explicit ScopeExit(F f) : ScopeGuard<F, false>(std::move(f)) {}
};
template <typename F>
ScopeExit(F) -> ScopeExit<F>;

template <typename F>
struct ScopeFail : ScopeGuard<F, true> {
    explicit ScopeFail(F f) : ScopeGuard<F, true>(std::move(f)) {}
};
template <typename F>
ScopeFail(F) -> ScopeFail<F>;

}  // namespace trellic

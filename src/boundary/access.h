// Shared and exclusive access to instances of the module's classes.
//
// Every instance carries an AccessCounter: a positive count of shared holders,
// or EXCLUSIVE while one holder has it alone. Conflicts are reported at once,
// never waited for: a thread that finds the object taken gets RuntimeError
// ("Already mutably borrowed" when it wanted shared access, "Already borrowed"
// when it wanted exclusive access). Counters are atomic, so the check is
// sound while the interpreter lock is released.
#pragma once

#include <atomic>
#include <cstdint>

#include "errors.h"

namespace quillmarsh {

inline constexpr const char* ALREADY_MUTABLY_BORROWED = "Already mutably borrowed";
inline constexpr const char* ALREADY_BORROWED = "Already borrowed";

class AccessCounter {
public:
    bool try_shared() noexcept {
        std::int64_t state = state_.load(std::memory_order_relaxed);
        while (state != EXCLUSIVE) {
            if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire)) return true;
        }
        return false;
    }
    void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
    bool try_exclusive() noexcept {
        std::int64_t expected = 0;
        return state_.compare_exchange_strong(expected, EXCLUSIVE, std::memory_order_acquire);
    }
    void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }
    bool held_exclusively() const noexcept { return state_.load(std::memory_order_acquire) == EXCLUSIVE; }

private:
    static constexpr std::int64_t EXCLUSIVE = -1;
    std::atomic<std::int64_t> state_{0};
};

// Counted shared access, for an Index: the one class that is also taken
// with exclusive access. A conflict raises RuntimeError.
class SharedAccess {
public:
    explicit SharedAccess(AccessCounter& counter) : counter_(&counter) {
        if (!counter.try_shared()) throw PendingPythonError{PyExc_RuntimeError, ALREADY_MUTABLY_BORROWED};
    }
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;
    ~SharedAccess() { counter_->release_shared(); }

private:
    AccessCounter* counter_;
};

// Shared access to an instance of a class that no method ever takes with
// exclusive access: objects, views and query expressions (only an Index is
// ever taken exclusively). No conflict can arise with it, so it keeps no
// count; a SharedAccess would pay two atomic read-modify-writes per call for
// nothing, a third of an attribute read. The state is still checked on
// entry, as a SharedAccess checks it, with the same errors.
class UncountedSharedAccess {
public:
    explicit UncountedSharedAccess(const AccessCounter& counter, const char* internal_failure_message = nullptr) {
        if (!counter.held_exclusively()) return;
        if (internal_failure_message != nullptr) fail(internal_failure_message);
        throw PendingPythonError{PyExc_RuntimeError, ALREADY_MUTABLY_BORROWED};
    }
};

class ExclusiveAccess {
public:
    explicit ExclusiveAccess(AccessCounter& counter) : counter_(&counter) {
        if (!counter.try_exclusive()) throw PendingPythonError{PyExc_RuntimeError, ALREADY_BORROWED};
    }
    ExclusiveAccess(const ExclusiveAccess&) = delete;
    ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;
    ~ExclusiveAccess() { counter_->release_exclusive(); }

private:
    AccessCounter* counter_;
};

}  // namespace quillmarsh

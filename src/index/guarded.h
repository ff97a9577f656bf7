// Guarded<T>: a value behind a reader-writer lock that marks itself failed.
//
// Index structures are changed by several steps in a row; a failure half-way
// (an internal failure, memory exhaustion) would leave them inconsistent. A
// write guard destroyed while an exception unwinds therefore marks the lock
// failed, and every later taker gets an internal failure instead of a
// half-updated structure. Read guards never mark anything: readers change
// nothing. Every guard also counts in the thread's locks_held (py_ref.h), so
// Python references dropped under it are released later, never in place.
// Guards wait without holding the interpreter lock (lock_wait.h).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "internal_failure.h"
#include "lock_wait.h"
#include "reader_writer_lock.h"
#include "py_ref.h"

namespace quillmarsh {

inline constexpr const char* LOCK_LEFT_FAILED = "a lock was left failed by an earlier failure";

template <typename T>
class Guarded {
public:
    template <typename... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    class ReadGuard {
    public:
        explicit ReadGuard(const Guarded& g) : lock_(acquire_shared(g.mutex_)), value_(&g.value_) {
            check(!g.failed_.load(std::memory_order_acquire), LOCK_LEFT_FAILED);
            ++thread_depths().locks_held;
        }
        ~ReadGuard() { --thread_depths().locks_held; }
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

    private:
        std::shared_lock<ReaderWriterLock> lock_;
        const T* value_;
    };

    class WriteGuard {
    public:
        explicit WriteGuard(Guarded& g)
            : lock_(acquire(g.mutex_)), owner_(&g), exceptions_on_entry_(std::uncaught_exceptions()) {
            check(!g.failed_.load(std::memory_order_acquire), LOCK_LEFT_FAILED);
            ++thread_depths().locks_held;
        }
        ~WriteGuard() {
            if (std::uncaught_exceptions() > exceptions_on_entry_) owner_->failed_.store(true, std::memory_order_release);
            --thread_depths().locks_held;
        }
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        std::unique_lock<ReaderWriterLock> lock_;
        Guarded* owner_;
        int exceptions_on_entry_;
    };

    ReadGuard read() const { return ReadGuard(*this); }
    WriteGuard write() { return WriteGuard(*this); }
    bool failed() const { return failed_.load(std::memory_order_acquire); }

private:
    static std::shared_lock<ReaderWriterLock> acquire_shared(ReaderWriterLock& m) {
        SharedMode<ReaderWriterLock> shared{m};
        lock_without_blocking_python(shared);
        return std::shared_lock<ReaderWriterLock>(m, std::adopt_lock);
    }
    static std::unique_lock<ReaderWriterLock> acquire(ReaderWriterLock& m) {
        lock_without_blocking_python(m);
        return std::unique_lock<ReaderWriterLock>(m, std::adopt_lock);
    }

    mutable ReaderWriterLock mutex_;
    std::atomic<bool> failed_{false};
    T value_;
};

}  // namespace quillmarsh

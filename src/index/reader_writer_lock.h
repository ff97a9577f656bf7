// ReaderWriterLock: a reader-writer lock in one atomic word.
//
// Every query read-locks two or three structures of an index core, so the
// uncontended path matters most: taking and releasing the lock in either mode
// is one atomic operation. The word holds the reader count, a writer bit and
// a bit that says someone sleeps on the word (C++20 atomic wait, a futex on
// Linux); a release wakes sleepers only when that bit is set. Like the
// default POSIX reader-writer lock, readers are let in while others read.
#pragma once

#include <atomic>
#include <cstdint>

namespace quillmarsh {

class ReaderWriterLock {
public:
    bool try_lock_shared() noexcept {
        std::uint32_t s = state_.load(std::memory_order_relaxed);
        while ((s & WRITER) == 0) {
            if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }
    void lock_shared() noexcept {
        while (!try_lock_shared()) sleep_while(WRITER);
    }
    void unlock_shared() noexcept {
        std::uint32_t s = state_.fetch_sub(1, std::memory_order_release) - 1;
        // The last reader out wakes a sleeping writer; if another reader got
        // in meanwhile, that reader's release does it instead.
        if (s == WAITING && state_.compare_exchange_strong(s, 0, std::memory_order_relaxed)) state_.notify_all();
    }

    bool try_lock() noexcept {
        std::uint32_t s = state_.load(std::memory_order_relaxed);
        while ((s & ~WAITING) == 0) {
            if (state_.compare_exchange_weak(s, s | WRITER, std::memory_order_acquire, std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }
    void lock() noexcept {
        while (!try_lock()) sleep_while(WRITER | READERS);
    }
    void unlock() noexcept {
        if ((state_.exchange(0, std::memory_order_release) & WAITING) != 0) state_.notify_all();
    }

private:
    static constexpr std::uint32_t WRITER = std::uint32_t(1) << 31;
    static constexpr std::uint32_t WAITING = std::uint32_t(1) << 30;
    static constexpr std::uint32_t READERS = WAITING - 1;

    // Sleeps once while any of `held` is set, after marking the word as
    // slept on; the caller tries again after every wake-up.
    void sleep_while(std::uint32_t held) noexcept {
        std::uint32_t s = state_.load(std::memory_order_relaxed);
        while ((s & held) != 0) {
            if ((s & WAITING) != 0 ||
                state_.compare_exchange_weak(s, s | WAITING, std::memory_order_relaxed, std::memory_order_relaxed)) {
                state_.wait(s | WAITING, std::memory_order_relaxed);
                return;
            }
        }
    }

    std::atomic<std::uint32_t> state_{0};
};

}  // namespace quillmarsh

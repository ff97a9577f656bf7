// TinyMutex: a four-byte mutex for per-object locks.
//
// Every Indexable carries one, so size matters more than features. Three
// states: 0 free, 1 held, 2 held with possible waiters. Waiters sleep on the
// word itself (C++20 atomic wait, a futex on Linux); an uncontended lock and
// unlock are one atomic operation each.
#pragma once

#include <atomic>
#include <cstdint>

namespace quillmarsh {

class TinyMutex {
public:
    void lock() noexcept {
        std::uint32_t expected = 0;
        if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
        if (expected != 2) expected = state_.exchange(2, std::memory_order_acquire);
        while (expected != 0) {
            state_.wait(2, std::memory_order_relaxed);
            expected = state_.exchange(2, std::memory_order_acquire);
        }
    }
    bool try_lock() noexcept {
        std::uint32_t expected = 0;
        return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire);
    }
    void unlock() noexcept {
        if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
    }

private:
    std::atomic<std::uint32_t> state_{0};
};

}  // namespace quillmarsh

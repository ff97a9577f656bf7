// An object's attribute map and the handle that publishes it.
//
// A map is never changed once made: an assignment publishes a whole new one.
// AttributeSnapshot is a counted share of one map; the object's handle holds
// one share, and every filer that reads the attributes with the interpreter
// lock released takes its own, so that a map replaced meanwhile stays alive
// until the last reader is done.
//
// The handle is one word: the block's address, and a lock bit that a thread
// taking a share sets while it reads the address and adds its share, so that
// a replacement cannot drop the last share between the two. Maps are replaced
// only with the interpreter lock held; a thread holding that lock can
// therefore read the current map in place, with no share and no lock, for
// as long as it keeps the interpreter lock. For the same reason a map that
// only the handle holds can have a value replaced in place: under the lock
// bit no share can be taken meanwhile, and no other holder of the
// interpreter lock is reading it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>
#include <utility>

#include "attribute_map.h"

namespace quillmarsh {

class AttributeSnapshot {
public:
    AttributeSnapshot() noexcept = default;
    static AttributeSnapshot of(AttributeMap map) { return AttributeSnapshot(new Block{{1}, std::move(map)}); }

    AttributeSnapshot(const AttributeSnapshot& other) noexcept : block_(other.block_) {
        if (block_ != nullptr) block_->shares.fetch_add(1, std::memory_order_relaxed);
    }
    AttributeSnapshot(AttributeSnapshot&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    AttributeSnapshot& operator=(AttributeSnapshot other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    ~AttributeSnapshot() { release(); }

    const AttributeMap& operator*() const { return block_->map; }
    const AttributeMap* operator->() const { return &block_->map; }

private:
    friend class AttributeHandle;
    struct Block {
        std::atomic<std::size_t> shares;
        AttributeMap map;  // changed only as replace_in_place_holding_gil says
    };
    explicit AttributeSnapshot(Block* adopted) noexcept : block_(adopted) {}
    void release() noexcept {
        if (block_ != nullptr && block_->shares.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
        block_ = nullptr;
    }

    Block* block_ = nullptr;
};

class AttributeHandle {
public:
    explicit AttributeHandle(AttributeSnapshot initial) noexcept
        : word_(reinterpret_cast<std::uintptr_t>(std::exchange(initial.block_, nullptr))) {}
    AttributeHandle(const AttributeHandle&) = delete;
    AttributeHandle& operator=(const AttributeHandle&) = delete;
    ~AttributeHandle() { AttributeSnapshot dropped(block(word_.load(std::memory_order_acquire))); }

    // A share of the current map; from any thread.
    AttributeSnapshot load() const noexcept {
        const std::uintptr_t word = lock();
        block(word)->shares.fetch_add(1, std::memory_order_relaxed);
        word_.store(word, std::memory_order_release);
        return AttributeSnapshot(block(word));
    }

    // Publishes `next` and hands back the handle's share of the map it
    // replaces, for the caller to drop where dropping it (and with it, maybe,
    // the map's values, whose release may run Python code) is safe.
    // Requires the interpreter lock (see above).
    [[nodiscard]] AttributeSnapshot exchange_holding_gil(AttributeSnapshot next) noexcept {
        const std::uintptr_t word = lock();
        // The new word carries no lock bit: storing it also unlocks.
        word_.store(reinterpret_cast<std::uintptr_t>(std::exchange(next.block_, nullptr)), std::memory_order_release);
        return AttributeSnapshot(block(word));
    }

    // Sets `name` to `value` in the current map itself when the map has the
    // name and only the handle holds it; `value` then holds the value
    // replaced, which the caller drops (dropping it may run Python code, so
    // it is not dropped under the lock bit). False, with nothing changed,
    // when the map is shared or lacks the name: the caller publishes a copy.
    // Requires the interpreter lock.
    bool replace_in_place_holding_gil(std::string_view name, PyValue& value) noexcept {
        const std::uintptr_t word = lock();
        Block* current = block(word);
        PyValue* slot = current->shares.load(std::memory_order_acquire) == 1 ? current->map.find_to_replace(name) : nullptr;
        if (slot != nullptr) std::swap(*slot, value);
        word_.store(word, std::memory_order_release);
        return slot != nullptr;
    }

    // The current map, read in place. Requires the interpreter lock, and
    // stays valid only while this thread keeps it.
    const AttributeMap& current_holding_gil() const noexcept {
        return block(word_.load(std::memory_order_acquire) & ~LOCKED)->map;
    }

    // Starts loading the block (its count and the map's first fields).
    void prefetch() const noexcept {
        const std::uintptr_t at = word_.load(std::memory_order_relaxed) & ~LOCKED;
        __builtin_prefetch(reinterpret_cast<const void*>(at), 1);
        __builtin_prefetch(reinterpret_cast<const void*>(at + 64));
    }

private:
    using Block = AttributeSnapshot::Block;
    static constexpr std::uintptr_t LOCKED = 1;

    static Block* block(std::uintptr_t word) noexcept { return reinterpret_cast<Block*>(word); }

    // The lock bit is held for one increment, so waiting for it spins, and
    // yields only should the holder have lost its processor meanwhile.
    static void back_off(unsigned& spins) noexcept {
        if (++spins >= 64) {
            std::this_thread::yield();
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    // Sets the lock bit; returns the word without it.
    std::uintptr_t lock() const noexcept {
        std::uintptr_t word = word_.load(std::memory_order_relaxed);
        for (unsigned spins = 0;; word = word_.load(std::memory_order_relaxed)) {
            if ((word & LOCKED) == 0 &&
                word_.compare_exchange_weak(word, word | LOCKED, std::memory_order_acquire, std::memory_order_relaxed)) {
                return word;
            }
            back_off(spins);
        }
    }

    mutable std::atomic<std::uintptr_t> word_;
};

}  // namespace quillmarsh

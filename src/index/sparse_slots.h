// SparseSlots: the items of a sparse slot table, in an open-addressing hash
// table keyed by id.
//
// Why not a general hash map: a result list resolves many ids in a row, and
// asks for each id's slot before it reads any, so that the misses overlap.
// That needs the slot's address from the id alone, which a general map does
// not offer (the packaged abseil compiles its prefetch to nothing).
//
// Layout. A power-of-two array of 32-byte slots, probed linearly from the
// id's Fibonacci hash; a slot without an object is free. The table keeps
// under three quarters of its slots filled. Erasing shifts the following
// entries of the run back, so no tombstones are left and lookups stop at the
// first free slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "bitmap.h"
#include "py_ref.h"

namespace quillmarsh {

// `Item`: what a slot table stores for an id; movable, default-constructible.
template <typename Item>
class SparseSlots {
public:
    struct Slot {
        ItemId id = 0;
        Item item;
        PyObject* object = nullptr;  // the item's object, read without the item; null when free
    };

    std::size_t size() const { return size_; }

    // The slot holding `id`, or null.
    Slot* find(ItemId id) {
        if (size_ == 0) return nullptr;
        for (std::size_t at = home(id);; at = next(at)) {
            Slot& slot = slots_[at];
            if (slot.object == nullptr) return nullptr;
            if (slot.id == id) return &slot;
        }
    }
    const Slot* find(ItemId id) const { return const_cast<SparseSlots*>(this)->find(id); }
    bool contains(ItemId id) const { return find(id) != nullptr; }

    // Starts loading the line where the search for `id` begins.
    void prefetch(ItemId id) const {
        if (size_ != 0) __builtin_prefetch(&slots_[home(id)]);
    }

    // Stores `item`, whose object is `object`, under `id`, replacing what
    // the id held. A null object leaves the id empty.
    void insert_or_assign(ItemId id, Item item, PyObject* object) {
        if (object == nullptr) {
            erase(id);
            return;
        }
        if (Slot* slot = find(id)) {
            slot->item = std::move(item);
            slot->object = object;
            return;
        }
        reserve(size_ + 1);
        place(Slot{id, std::move(item), object});
        ++size_;
    }

    void erase(ItemId id) {
        Slot* found = find(id);
        if (found == nullptr) return;
        std::size_t hole = std::size_t(found - slots_.data());
        // Entries after the hole whose probe started at or before it move
        // back into it, so that every entry stays reachable from its home.
        for (std::size_t at = next(hole);; at = next(at)) {
            Slot& slot = slots_[at];
            if (slot.object == nullptr) break;
            if (distance(home(slot.id), at) >= distance(hole, at)) {
                slots_[hole] = std::move(slot);
                hole = at;
            }
        }
        slots_[hole] = Slot{};
        --size_;
    }

    // Makes room for `count` entries without growing again.
    void reserve(std::size_t count) {
        if (count * 4 <= slots_.size() * 3) return;
        std::size_t capacity = MIN_CAPACITY;
        while (count * 4 > capacity * 3) capacity *= 2;
        rehash(capacity);
    }

    // Calls f(slot) for every filled slot, in no particular order.
    template <typename F>
    void for_each(F&& f) {
        for (Slot& slot : slots_) {
            if (slot.object != nullptr) f(slot);
        }
    }
    template <typename F>
    void for_each(F&& f) const {
        for (const Slot& slot : slots_) {
            if (slot.object != nullptr) f(slot);
        }
    }

private:
    static constexpr std::size_t MIN_CAPACITY = 16;

    std::size_t home(ItemId id) const {
        return std::size_t((std::uint64_t(id) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    std::size_t next(std::size_t at) const { return (at + 1) & (slots_.size() - 1); }
    // Steps from `from` forward to `to`, around the end.
    std::size_t distance(std::size_t from, std::size_t to) const { return (to - from) & (slots_.size() - 1); }

    void place(Slot slot) {
        std::size_t at = home(slot.id);
        while (slots_[at].object != nullptr) at = next(at);
        slots_[at] = std::move(slot);
    }

    void rehash(std::size_t capacity) {
        std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
        shift_ = 64 - unsigned(__builtin_ctzll(capacity));
        for (Slot& slot : old) {
            if (slot.object != nullptr) place(std::move(slot));
        }
    }

    std::vector<Slot> slots_;
    unsigned shift_ = 64;
    std::size_t size_ = 0;
};

}  // namespace quillmarsh

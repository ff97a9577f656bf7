// ValueTable: one attribute's value hash -> the ids whose value has that hash.
//
// Entries are found by the 64-bit hash alone. They live in two hash tables,
// and a hash is in at most one of them:
//   singles_  a value held by exactly one object: the hash and that id, 12
//             bytes a slot
//   sets_     every other value: the hash and a HybridSet, 24 bytes a slot;
//             sets emptied by `intersect_all` stay here as empty entries
// Unique keys, timestamps and measurements give every object a value of its
// own, and then the value table is most of what the attribute costs: a
// million such values took 52 bytes each in one table of 24-byte slots (a
// table doubles, so it may be as little as 44% full) and take 27 as singles.
// A value moves to sets_ with its second id and does not move back; removing
// a single's id drops its entry at once.
//
// Costs: a lookup probes the larger table first and the other only when
// that misses, and skips an empty table without probing; an attribute whose
// values are all unique, or all shared, therefore probes once. Moving a value
// to sets_ costs one erase and one insertion, once per value.
//
// No locking: the owner of the table serialises writers against readers.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <cstdint>
#include <functional>
#include <utility>

#include "hybrid_set.h"
#include "large_array.h"

namespace quillmarsh {

// The ids filed under one value hash that more than one object held. Values
// with the same hash share the entry; the value objects themselves live in
// the objects' attribute maps.
struct ValueEntry {
    HybridSet ids;
};

// What a lookup found: the stored set, or, for a value held by one object,
// a set made on the spot (such values keep no set of their own). Refers to a
// stored set, so it is valid until the table changes.
class FoundIds {
public:
    FoundIds() = default;  // nothing is filed under the hash
    explicit FoundIds(const HybridSet& stored) : stored_(&stored), found_(true) {}
    explicit FoundIds(ItemId single) : single_(HybridSet::single(single)), found_(true) {}

    explicit operator bool() const { return found_; }
    const HybridSet& operator*() const { return stored_ != nullptr ? *stored_ : single_; }
    const HybridSet* operator->() const { return &**this; }

private:
    const HybridSet* stored_ = nullptr;
    HybridSet single_;
    bool found_ = false;
};

class ValueTable {
public:
    FoundIds find(std::uint64_t hash) const;

    // Files `id` under `hash` (an id already there is not added again). True
    // when the hash's set became a bitmap with it.
    bool insert(std::uint64_t hash, ItemId id);
    // As insert, for a batch that adds to bitmaps afterwards: an id that the
    // set of `hash` would take as a bitmap (the set is one already, or is a
    // full small set without it) is not filed, and false says so. The caller
    // hands such ids to add_to_bitmap.
    bool insert_unless_bitmap(std::uint64_t hash, ItemId id);
    // Files ids that insert_unless_bitmap left out under `hash` (any order,
    // repeats allowed; `ids` may be reordered).
    void add_to_bitmap(std::uint64_t hash, std::span<ItemId> ids);
    // Takes `id` away from `hash`. A set left empty stays until `prune`.
    void remove(std::uint64_t hash, ItemId id);
    // Drops the entry of `hash` when it holds no ids.
    void prune(std::uint64_t hash);

    // Narrows every entry to the ids of `kept`; entries left without ids stay.
    void intersect_all(const HybridSet& kept);
    // Adds to each entry the ids that `other` files under the same hash and
    // that `held` contains. Hashes only `other` has are not added.
    void unite_from(const ValueTable& other, const HybridSet& held);

    bool empty() const { return singles_.empty() && sets_.empty(); }
    std::size_t size() const { return singles_.size() + sets_.size(); }
    // Prepares for `count` new values, each held by one object at first.
    void reserve(std::size_t count) { singles_.reserve(count); }
    // Gives back the room of a table that holds far fewer entries than it has
    // slots for (after a reserve that the values did not fill).
    void shrink_sparse();

    // Calls f(hash, ids) for every entry, in no particular order.
    template <class F>
    void for_each(F&& f) const {
        for (const SingleValue& v : singles_) f(v.hash(), HybridSet::single(v.id));
        for (const auto& [hash, entry] : sets_) f(hash, entry.ids);
    }
    // Whether `hash` is filed as a single; for tests.
    bool holds_single(std::uint64_t hash) const { return singles_.contains(hash); }

private:
    // Three 4-byte words, so that a slot takes 12 bytes rather than 16.
    struct SingleValue {
        std::uint32_t hash_low;
        std::uint32_t hash_high;
        ItemId id;

        static SingleValue of(std::uint64_t hash, ItemId id) {
            return {static_cast<std::uint32_t>(hash), static_cast<std::uint32_t>(hash >> 32), id};
        }
        std::uint64_t hash() const { return hash_low | (std::uint64_t(hash_high) << 32); }
    };
    static_assert(sizeof(SingleValue) == 12);

    // Singles are hashed and compared by their hash, so a bare hash finds them.
    static std::uint64_t key_of(std::uint64_t hash) { return hash; }
    static std::uint64_t key_of(const SingleValue& v) { return v.hash(); }
    struct SingleHash {
        using is_transparent = void;
        template <class K>
        std::size_t operator()(const K& k) const { return absl::Hash<std::uint64_t>{}(key_of(k)); }
    };
    struct SingleEq {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const { return key_of(a) == key_of(b); }
    };

    // The set of `hash` in sets_, or null; an empty sets_ is not probed, so
    // an attribute of unique values pays nothing for it.
    HybridSet* stored_set(std::uint64_t hash);
    // The part of insert for a hash without a stored set: a new single, or
    // the single's second id, which moves the value to sets_.
    void insert_without_set(std::uint64_t hash, ItemId id);
    // Moves the single of `hash` to sets_ with `ids` as its set.
    void promote(std::uint64_t hash, HybridSet ids);

    absl::flat_hash_set<SingleValue, SingleHash, SingleEq, LargeArrayAllocator<SingleValue>> singles_;
    absl::flat_hash_map<std::uint64_t, ValueEntry, absl::Hash<std::uint64_t>, std::equal_to<>,
                        LargeArrayAllocator<std::pair<const std::uint64_t, ValueEntry>>>
        sets_;
};

}  // namespace quillmarsh

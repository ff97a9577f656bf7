/*
 * Files ids under value hashes, using two hash tables: a hash with one id sits in `singles_`, and
 * one that has gained a second id moves to a set in `sets_`. A hash is in at most one of them, so
 * inserts and removals look for a set first and fall back to the single. Nothing here moves a hash
 * back: a set that shrinks stays a set, even when empty, until `prune` erases it.
 */
#include "value_table.h"

#include "internal_failure.h"

#include <vector>

namespace quillmarsh {

namespace {

// A large table's control bytes and slots are both cold: asking for the two
// together costs one miss's wait instead of two in a row.
template <class Table>
auto prefetched_find(const Table& table, std::uint64_t hash) {
    table.prefetch(hash);
    return table.find(hash);
}

}  // namespace

FoundIds ValueTable::find(std::uint64_t hash) const {
    auto in_singles = [&]() -> FoundIds {
        if (singles_.empty()) return {};
        auto it = prefetched_find(singles_, hash);
        return it != singles_.end() ? FoundIds(it->id) : FoundIds();
    };
    auto in_sets = [&]() -> FoundIds {
        if (sets_.empty()) return {};
        auto it = prefetched_find(sets_, hash);
        return it != sets_.end() ? FoundIds(it->second.ids) : FoundIds();
    };
    // The larger table is likelier to hold the hash, so trying it first often saves the second
    // probe. The order can't change the result.
    if (singles_.size() > sets_.size()) {
        if (FoundIds found = in_singles()) return found;
        return in_sets();
    }
    if (FoundIds found = in_sets()) return found;
    return in_singles();
}

HybridSet* ValueTable::stored_set(std::uint64_t hash) {
    if (sets_.empty()) return nullptr;
    auto it = sets_.find(hash);
    return it != sets_.end() ? &it->second.ids : nullptr;
}

// True only for the insert that turns the value's set into a bitmap; later inserts into that
// bitmap give false.
bool ValueTable::insert(std::uint64_t hash, ItemId id) {
    if (HybridSet* ids = stored_set(hash)) {
        const bool was_bitmap = ids->bitmap_or_null() != nullptr;
        ids->insert(id);
        return !was_bitmap && ids->bitmap_or_null() != nullptr;
    }
    insert_without_set(hash, id);
    return false;
}

void ValueTable::insert_without_set(std::uint64_t hash, ItemId id) {
    auto [it, created] = singles_.insert(SingleValue::of(hash, id));
    if (created || it->id == id) return;
    // The old id is read before the erase invalidates `it`. With 4 filed, inserting 9 leaves no
    // single and the set {4, 9}.
    HybridSet ids = HybridSet::single(it->id);
    ids.insert(id);
    singles_.erase(it);
    sets_.emplace(hash, ValueEntry{std::move(ids)});
}

bool ValueTable::insert_unless_bitmap(std::uint64_t hash, ItemId id) {
    if (HybridSet* ids = stored_set(hash)) {
        // A full small set still accepts an id it already contains, since that adds nothing. A
        // false return leaves the table unchanged.
        const bool to_bitmap =
            ids->bitmap_or_null() != nullptr || (ids->len() == HybridSet::SMALL_CAPACITY && !ids->contains(id));
        if (to_bitmap) return false;
        ids->insert(id);
        return true;
    }
    insert_without_set(hash, id);
    return true;
}

void ValueTable::add_to_bitmap(std::uint64_t hash, std::span<ItemId> ids) {
    HybridSet* set = stored_set(hash);
    check(set != nullptr, "ids were left for the bitmap of a value without a set");
    set->insert_many(ids);
}

void ValueTable::promote(std::uint64_t hash, HybridSet ids) {
    singles_.erase(hash);
    sets_.insert_or_assign(hash, ValueEntry{std::move(ids)});
}

// A single goes at once, but a set that loses its last id stays until `prune`.
void ValueTable::remove(std::uint64_t hash, ItemId id) {
    if (HybridSet* ids = stored_set(hash)) {
        ids->remove(id);
    } else if (auto single = singles_.find(hash); single != singles_.end() && single->id == id) {
        singles_.erase(single);
    }
}

void ValueTable::prune(std::uint64_t hash) {
    if (HybridSet* ids = stored_set(hash); ids != nullptr && ids->is_empty()) sets_.erase(hash);
}

void ValueTable::intersect_all(const HybridSet& kept) {
    for (auto& [hash, entry] : sets_) entry.ids.intersect(kept);
    std::vector<std::uint64_t> dropped;
    for (const SingleValue& v : singles_) {
        if (!kept.contains(v.id)) dropped.push_back(v.hash());
    }
    // Done after the loop because `promote` erases from `singles_`. A dropped single becomes an
    // empty set, so its hash stays present until pruned.
    for (std::uint64_t hash : dropped) promote(hash, HybridSet::empty_small());
}

// Adds ids only to hashes already present here; those found only in `other` are skipped. A single
// 5 meeting {5, 9} becomes a set if `held` contains 9, and otherwise stays single.
void ValueTable::unite_from(const ValueTable& other, const HybridSet& held) {
    if (other.empty()) return;
    // The ids `other` files under `hash` that `held` contains.
    auto theirs_held = [&](std::uint64_t hash) {
        HybridSet merged;
        if (FoundIds theirs = other.find(hash)) {
            merged = theirs->clone();
            merged.intersect(held);
        }
        return merged;
    };
    for (auto& [hash, entry] : sets_) entry.ids.unite(theirs_held(hash));
    std::vector<std::pair<std::uint64_t, HybridSet>> grown;
    for (const SingleValue& v : singles_) {
        HybridSet ids = HybridSet::single(v.id);
        ids.unite(theirs_held(v.hash()));
        if (ids.len() > 1) grown.emplace_back(v.hash(), std::move(ids));
    }
    for (auto& [hash, ids] : grown) promote(hash, std::move(ids));
}

// Rehashes a table under a quarter full: 100 entries in a capacity of 1000 qualify, 250 don't.
// This invalidates pointers from `stored_set`.
void ValueTable::shrink_sparse() {
    if (singles_.size() * 4 < singles_.capacity()) singles_.rehash(0);
    if (sets_.size() * 4 < sets_.capacity()) sets_.rehash(0);
}

}  // namespace quillmarsh

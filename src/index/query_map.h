// QueryMap: everything an index knows about one attribute name.
//
//   value_table  value hash -> the ids holding that value (value_table.h);
//                entries are found by the 64-bit hash alone, never by
//                comparing values
//   tree         the (NumericKey, id) pairs of the Int and Float values
//   nested       an index of the Indexable objects that occur as values,
//                filed with their own attributes (dotted paths descend here);
//                created with the first such value, since most attributes
//                never hold one
//
// A QueryMap is read and changed only under its core's attribute_map lock.
// Every insertion is idempotent: an id already in a value set, a pair already
// in the tree and a referrer already recorded for a nested object are left as
// they are, so re-registering an object never duplicates anything.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "hybrid_set.h"
#include "ranged_b_tree.h"
#include "value.h"
#include "value_table.h"

namespace quillmarsh {

class IndexCore;
struct Filing;
using WeakCore = std::weak_ptr<IndexCore>;

// An Indexable attribute value on its way into a nested index, and the id of
// the object that holds it. The value lives in that object's attribute
// snapshot, which the filer keeps alive until the batch is filed.
struct NestedValue {
    const PyValue* value;
    ItemId referrer;
};

class QueryMap {
public:
    explicit QueryMap(WeakCore owner_core);

    ValueTable value_table;
    WeakCore owner;
    RangedBTree tree;
    std::shared_ptr<IndexCore> nested;  // created with the first Indexable value

    // The nested index, created on first use.
    const std::shared_ptr<IndexCore>& nested_core();

    // Files `id` under `value`: value set, tree, nested index.
    void insert(const PyValue& value, ItemId id);
    // Registers a batch's Indexable values in the nested index, as one
    // `insert` per value in order would (see register_nested_many).
    void register_nested_many(std::span<const NestedValue> values);
    // Starts loading what moving `id` from `old` (if any) to `value` changes:
    // both value sets and both tree paths, asked for together.
    void prefetch_move(const PyValue* old, const PyValue& value, ItemId id) const;
    // Takes `id` away from `value` (a value set left empty stays; see prune).
    void remove(const PyValue& value, ItemId id);
    // Drops the entry of `value` when its id set is empty.
    void prune(const PyValue& value);
    // True when nothing is filed here any more: no value entry, no tree pair,
    // no nested object (after `reduce` the last two can outlive the first).
    bool is_unused() const;

    FoundIds find(std::uint64_t hash) const { return value_table.find(hash); }

private:
    enum class Taken { Skipped, Known, Fresh };
    void register_nested(const NestedValue& value);
    Taken take_nested(const NestedValue& nested_value, const std::shared_ptr<IndexCore>& owner_core,
                      const std::shared_ptr<IndexCore>& holder, Filing& fresh);
    void add_referrers(std::span<const NestedValue> values);
    void unregister_nested(const PyValue& value, ItemId id);
};

}  // namespace quillmarsh

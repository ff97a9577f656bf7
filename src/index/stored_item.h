// StoredItem and the slot table of an index.
//
// Slot i of an index holds the item of the object whose ItemId is i. Ids are
// process-wide, so the table is dense over ids, not over objects: finding an
// object by id is one vector access. An item is 24 bytes and an empty slot is
// an item without an object.
//
// Items of a nested index carry a ParentLink: the nested core that holds them,
// the ancestors of the referring object when the item was registered, and
// every object of the parent index that refers to this one (`referrers`, what
// a dotted-path query maps a matching nested object back to). `owner_id` is
// the referrer that the chain of ancestors follows: the latest registration,
// moved to the lowest remaining referrer when the recorded one lets go.
#pragma once

#include <memory>
#include <vector>

#include "hybrid_set.h"
#include "py_ref.h"

namespace quillmarsh {

class IndexCore;
using WeakCore = std::weak_ptr<IndexCore>;

struct ParentLink {
    HybridSet ancestor_ids;
    WeakCore holder;
    HybridSet referrers = HybridSet::empty_small();

    ParentLink copy() const { return ParentLink{ancestor_ids.clone(), holder, referrers.clone()}; }
};

struct StoredItem {
    PyShared object;
    std::unique_ptr<ParentLink> link;
    ItemId owner_id = 0;

    bool is_empty() const { return !object; }
    StoredItem copy() const {
        return StoredItem{object, link ? std::make_unique<ParentLink>(link->copy()) : nullptr, owner_id};
    }
};

class SlotTable {
public:
    // The item in slot `id`, or null when the slot is beyond the table or empty.
    const StoredItem* find(ItemId id) const {
        if (id >= items_.size() || items_[id].is_empty()) return nullptr;
        return &items_[id];
    }
    StoredItem* find(ItemId id) {
        if (id >= items_.size() || items_[id].is_empty()) return nullptr;
        return &items_[id];
    }
    std::size_t size() const { return items_.size(); }
    void reserve(std::size_t n) { items_.reserve(n); }
    void grow_to(std::size_t n) {
        if (n > items_.size()) items_.resize(n);
    }
    // Stores `item` in slot `id`, growing the table; drops what the slot held.
    void store(ItemId id, StoredItem item) {
        grow_to(static_cast<std::size_t>(id) + 1);
        items_[id] = std::move(item);
    }
    void clear_slot(ItemId id) {
        if (id < items_.size()) items_[id] = StoredItem{};
    }
    const std::vector<StoredItem>& items() const { return items_; }

private:
    std::vector<StoredItem> items_;
};

}  // namespace quillmarsh

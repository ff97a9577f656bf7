// ReferrerSet: the ids of the objects whose attribute holds one nested object.
//
// A dotted-path query reads the referrers of every nested object it matched,
// usually cold, so the set is laid out to be read in one go: a sorted array
// (inline up to INLINE_CAPACITY ids, otherwise one heap block). A Roaring
// bitmap of a dozen spread-out ids would instead be a header, a key array, a
// container array and a container per 64Ki ids, each its own cache miss, and
// hundreds of bytes. Past LIST_LIMIT ids (an object shared by very many
// referrers) the set moves to a bitmap for good, so that inserting stays
// cheap; it never moves back.
//
// No locking: the set belongs to a stored item, guarded by its slot table.
#pragma once

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>

#include "bitmap.h"

namespace quillmarsh {

class ReferrerSet {
public:
    static constexpr std::size_t INLINE_CAPACITY = 3;
    static constexpr std::size_t LIST_LIMIT = 256;

    ReferrerSet() = default;
    static ReferrerSet single(ItemId id) {
        ReferrerSet s;
        s.list_.push_back(id);
        return s;
    }

    // Adds `id`; an id already present is left as it is.
    void insert(ItemId id) {
        if (bitmap_) {
            bitmap_->add(id);
            return;
        }
        auto at = std::lower_bound(list_.begin(), list_.end(), id);
        if (at != list_.end() && *at == id) return;
        if (list_.size() < LIST_LIMIT) {
            list_.insert(at, id);
            return;
        }
        auto moved = std::make_unique<Bitmap>();
        moved->add_many(list_.data(), list_.size());
        moved->add(id);
        bitmap_ = std::move(moved);
        list_ = {};
    }

    void remove(ItemId id) {
        if (bitmap_) {
            bitmap_->remove(id);
            return;
        }
        auto at = std::lower_bound(list_.begin(), list_.end(), id);
        if (at != list_.end() && *at == id) list_.erase(at);
    }

    bool contains(ItemId id) const {
        return bitmap_ ? bitmap_->contains(id) : std::binary_search(list_.begin(), list_.end(), id);
    }
    bool is_empty() const { return bitmap_ ? bitmap_->is_empty() : list_.empty(); }
    std::size_t size() const { return bitmap_ ? bitmap_->cardinality() : list_.size(); }

    // The smallest id; the set must not be empty.
    ItemId lowest() const { return bitmap_ ? roaring_bitmap_minimum(bitmap_->raw()) : list_.front(); }

    // The bitmap of a set that has moved to one, else null.
    const Bitmap* bitmap_or_null() const { return bitmap_.get(); }
    // The ids in ascending order while the set is a list; empty once it is a bitmap.
    std::span<const ItemId> list() const { return {list_.data(), list_.size()}; }

    ReferrerSet clone() const {
        ReferrerSet copy;
        copy.list_ = list_;
        if (bitmap_) copy.bitmap_ = std::make_unique<Bitmap>(bitmap_->copy());
        return copy;
    }

private:
    absl::InlinedVector<ItemId, INLINE_CAPACITY> list_;  // sorted, no repeats
    std::unique_ptr<Bitmap> bitmap_;
};

}  // namespace quillmarsh

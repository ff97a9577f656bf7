// HybridSet: the set of ItemIds kept for one (attribute, value) pair.
//
// Most values are held by one to four objects, so a set starts as an inline
// list and becomes a Roaring bitmap only when it has to hold a fifth id. The
// same type serves as an accumulator wherever ids are gathered one at a time.
//
// Forms, in tag order:
//   Empty  - no payload. The default value, and what a set holds while union
//            or intersection has moved its content out. Only the union of two
//            Empty sets produces it as a result. insert, remove and is_empty
//            refuse it; contains, len, unite, add_to and for_each treat it as
//            the empty set.
//   Small  - up to SMALL_CAPACITY ids inline, in insertion order, each at most
//            once. Never more than four: the fifth insertion converts.
//   Bitmap - an owned Roaring bitmap. A Bitmap set never goes back to Small,
//            however few ids removals leave in it (an empty bitmap is valid).
//
// Costs: Small needs no heap allocation; contains and remove scan at most four
// entries. Union and intersection work in place on a Bitmap receiver, so an
// accumulated bitmap is never copied, and into_bitmap hands a Bitmap set's own
// bitmap over without copying. The Small merge decides on the combined count
// of both operands, not on the number of distinct ids, so two Small sets whose
// counts add up to five become a Bitmap even when they share ids.
//
// No locking: a set belongs to a structure whose owner serialises access.
#pragma once

#include <array>
#include <cstdint>
#include <new>
#include <span>

#include "bitmap.h"

namespace quillmarsh {

class HybridSet {
public:
    enum class Form : std::uint8_t { Empty, Small, Bitmap };
    static constexpr std::uint32_t SMALL_CAPACITY = 4;

    HybridSet() noexcept {}
    // A moved-from Small set keeps its ids (copying them is cheaper than
    // clearing); a moved-from Bitmap set is Empty.
    HybridSet(HybridSet&& other) noexcept { take_content(other); }
    HybridSet& operator=(HybridSet&& other) noexcept {
        if (this != &other) {
            release();
            take_content(other);
        }
        return *this;
    }
    HybridSet(const HybridSet&) = delete;
    HybridSet& operator=(const HybridSet&) = delete;
    ~HybridSet() { release(); }

    static HybridSet empty_small();
    static HybridSet single(ItemId id);
    static HybridSet from_bitmap(Bitmap b);

    Form form() const { return form_; }

    void insert(ItemId id);
    void remove(ItemId id);
    bool contains(ItemId id) const;
    bool is_empty() const;
    std::uint32_t len() const;

    void unite(const HybridSet& other);
    void intersect(const HybridSet& other);

    HybridSet clone() const;
    Bitmap into_bitmap() &&;
    void add_to(Bitmap& target) const;

    template <class F>
    void for_each(F&& f) const {
        if (form_ == Form::Small) {
            for (std::uint32_t i = 0; i < small_len_; ++i) f(items_[i]);
        } else if (form_ == Form::Bitmap) {
            bitmap_.for_each(f);
        }
    }

    // The ids of a Small set in their stored (insertion) order; fails on other forms.
    std::span<const ItemId> small_items() const;
    // The bitmap of a Bitmap set, or null for the other forms (read access without a copy).
    const Bitmap* bitmap_or_null() const { return form_ == Form::Bitmap ? &bitmap_ : nullptr; }
    // Narrows `target` to the ids it shares with this set, in place.
    void intersect_into(Bitmap& target) const;

private:
    using SmallArray = std::array<ItemId, SMALL_CAPACITY>;

    bool small_holds(ItemId id) const;
    Bitmap small_to_bitmap() const;
    // Replaces whatever the set holds.
    void set_small(const SmallArray& items, std::uint32_t len) noexcept;
    void set_bitmap(Bitmap b) noexcept;
    // Moves the content out, leaving this set Empty whatever its form.
    HybridSet take_out() noexcept;
    void take_content(HybridSet& other) noexcept;
    void release() noexcept;

    // Every id set of every value entry is one of these, so the tag and the
    // Small count share a word beside the payload: 24 bytes where a variant
    // of the three forms took 32.
    Form form_ = Form::Empty;
    std::uint8_t small_len_ = 0;
    union {
        SmallArray items_;  // Small
        Bitmap bitmap_;     // Bitmap
    };
};

static_assert(sizeof(HybridSet) == 24);

}  // namespace quillmarsh

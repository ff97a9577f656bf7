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
#include <span>
#include <variant>

#include "bitmap.h"

namespace quillmarsh {

class HybridSet {
public:
    enum class Form { Empty, Small, Bitmap };
    static constexpr std::uint32_t SMALL_CAPACITY = 4;

    HybridSet() = default;
    HybridSet(HybridSet&&) noexcept = default;
    HybridSet& operator=(HybridSet&&) noexcept = default;
    HybridSet(const HybridSet&) = delete;
    HybridSet& operator=(const HybridSet&) = delete;

    static HybridSet empty_small();
    static HybridSet single(ItemId id);
    static HybridSet from_bitmap(Bitmap b);

    Form form() const { return static_cast<Form>(content_.index()); }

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
        if (const auto* small = std::get_if<SmallIds>(&content_)) {
            for (std::uint32_t i = 0; i < small->len; ++i) f(small->items[i]);
        } else if (const auto* bitmap = std::get_if<Bitmap>(&content_)) {
            bitmap->for_each(f);
        }
    }

    // The ids of a Small set in their stored (insertion) order; fails on other forms.
    std::span<const ItemId> small_items() const;
    // The bitmap of a Bitmap set, or null for the other forms (read access without a copy).
    const Bitmap* bitmap_or_null() const { return std::get_if<Bitmap>(&content_); }
    // Narrows `target` to the ids it shares with this set, in place.
    void intersect_into(Bitmap& target) const;

private:
    struct SmallIds {
        std::array<ItemId, SMALL_CAPACITY> items{};
        std::uint32_t len = 0;

        std::span<const ItemId> used() const { return {items.data(), len}; }
        bool holds(ItemId id) const;
        Bitmap to_bitmap() const;
    };
    using Content = std::variant<std::monostate, SmallIds, Bitmap>;

    explicit HybridSet(Content content) : content_(std::move(content)) {}

    Content content_;
};

}  // namespace quillmarsh

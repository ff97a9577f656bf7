// HybridSet operations. Union and intersection first take the receiver's
// content out (leaving Empty behind) and write the result back at the end, so a
// failure part-way leaves an Empty set rather than a half-combined one.
#include "hybrid_set.h"

#include <algorithm>
#include <utility>

namespace quillmarsh {

bool HybridSet::SmallIds::holds(ItemId id) const {
    auto ids = used();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

Bitmap HybridSet::SmallIds::to_bitmap() const {
    Bitmap b;
    b.add_many(items.data(), len);
    return b;
}

HybridSet HybridSet::empty_small() { return HybridSet(Content(std::in_place_type<SmallIds>)); }

HybridSet HybridSet::single(ItemId id) {
    SmallIds small;
    small.items[0] = id;
    small.len = 1;
    return HybridSet(Content(small));
}

HybridSet HybridSet::from_bitmap(Bitmap b) { return HybridSet(Content(std::move(b))); }

void HybridSet::insert(ItemId id) {
    if (auto* small = std::get_if<SmallIds>(&content_)) {
        if (small->holds(id)) return;
        if (small->len < SMALL_CAPACITY) {
            small->items[small->len++] = id;
            return;
        }
        // Build the bitmap completely before replacing the inline ids, so a
        // failed allocation leaves the set as it was.
        Bitmap b = small->to_bitmap();
        b.add(id);
        content_ = std::move(b);
    } else if (auto* bitmap = std::get_if<Bitmap>(&content_)) {
        bitmap->add(id);
    } else {
        fail("not implemented");
    }
}

void HybridSet::remove(ItemId id) {
    if (auto* small = std::get_if<SmallIds>(&content_)) {
        auto* begin = small->items.data();
        auto* end = begin + small->len;
        auto* found = std::find(begin, end, id);
        if (found == end) return;
        std::move(found + 1, end, found);  // keeps insertion order
        --small->len;
    } else if (auto* bitmap = std::get_if<Bitmap>(&content_)) {
        bitmap->remove(id);
    } else {
        fail("not yet implemented");
    }
}

bool HybridSet::contains(ItemId id) const {
    if (const auto* small = std::get_if<SmallIds>(&content_)) return small->holds(id);
    if (const auto* bitmap = std::get_if<Bitmap>(&content_)) return bitmap->contains(id);
    return false;
}

bool HybridSet::is_empty() const {
    if (const auto* small = std::get_if<SmallIds>(&content_)) return small->len == 0;
    if (const auto* bitmap = std::get_if<Bitmap>(&content_)) return bitmap->is_empty();
    fail("not yet implemented");
}

std::uint32_t HybridSet::len() const {
    if (const auto* small = std::get_if<SmallIds>(&content_)) return small->len;
    if (const auto* bitmap = std::get_if<Bitmap>(&content_)) {
        return static_cast<std::uint32_t>(bitmap->cardinality());
    }
    return 0;
}

void HybridSet::unite(const HybridSet& other) {
    // Taking the content out first would empty `other` too when it is this set.
    if (&other == this) return;
    Content mine = std::exchange(content_, Content());
    const auto* other_small = std::get_if<SmallIds>(&other.content_);
    const auto* other_bitmap = std::get_if<Bitmap>(&other.content_);

    if (std::holds_alternative<std::monostate>(mine)) {
        if (other_small != nullptr) {
            content_ = *other_small;
        } else if (other_bitmap != nullptr) {
            content_ = other_bitmap->copy();
        }
        return;  // Empty with Empty stays Empty
    }
    if (std::holds_alternative<std::monostate>(other.content_)) {
        content_ = std::move(mine);
        return;
    }
    if (auto* small = std::get_if<SmallIds>(&mine)) {
        if (other_small != nullptr) {
            // The combined count decides, even when the two share ids.
            if (small->len + other_small->len <= SMALL_CAPACITY) {
                for (ItemId id : other_small->used()) {
                    if (!small->holds(id)) small->items[small->len++] = id;
                }
                content_ = std::move(mine);
            } else {
                Bitmap b = small->to_bitmap();
                b.add_many(other_small->items.data(), other_small->len);
                content_ = std::move(b);
            }
        } else {
            Bitmap b = small->to_bitmap();
            b.unite_with(*other_bitmap);
            content_ = std::move(b);
        }
        return;
    }
    Bitmap& bitmap = std::get<Bitmap>(mine);
    if (other_small != nullptr) {
        bitmap.add_many(other_small->items.data(), other_small->len);
    } else {
        bitmap.unite_with(*other_bitmap);
    }
    content_ = std::move(mine);
}

void HybridSet::intersect(const HybridSet& other) {
    // Taking the content out first would empty `other` too when it is this set.
    if (&other == this) return;
    Content mine = std::exchange(content_, Content());
    const auto* other_small = std::get_if<SmallIds>(&other.content_);
    const auto* other_bitmap = std::get_if<Bitmap>(&other.content_);

    if (std::holds_alternative<std::monostate>(mine) || std::holds_alternative<std::monostate>(other.content_)) {
        content_ = SmallIds{};  // `mine`, a bitmap perhaps, is released on return
        return;
    }
    if (auto* small = std::get_if<SmallIds>(&mine)) {
        Bitmap b = small->to_bitmap();
        if (other_small != nullptr) {
            b.intersect_with(other_small->to_bitmap());
        } else {
            b.intersect_with(*other_bitmap);
        }
        content_ = std::move(b);
        return;
    }
    Bitmap& bitmap = std::get<Bitmap>(mine);
    if (other_small != nullptr) {
        bitmap.intersect_with(other_small->to_bitmap());
    } else {
        bitmap.intersect_with(*other_bitmap);
    }
    content_ = std::move(mine);
}

HybridSet HybridSet::clone() const {
    if (const auto* small = std::get_if<SmallIds>(&content_)) return HybridSet(Content(*small));
    if (const auto* bitmap = std::get_if<Bitmap>(&content_)) return HybridSet(Content(bitmap->copy()));
    return HybridSet();
}

Bitmap HybridSet::into_bitmap() && {
    Content mine = std::exchange(content_, Content());
    if (auto* small = std::get_if<SmallIds>(&mine)) return small->to_bitmap();
    if (auto* bitmap = std::get_if<Bitmap>(&mine)) return std::move(*bitmap);
    return Bitmap();
}

void HybridSet::add_to(Bitmap& target) const {
    if (const auto* small = std::get_if<SmallIds>(&content_)) {
        target.add_many(small->items.data(), small->len);
    } else if (const auto* bitmap = std::get_if<Bitmap>(&content_)) {
        target.unite_with(*bitmap);
    }
}

void HybridSet::intersect_into(Bitmap& target) const {
    if (const Bitmap* bitmap = bitmap_or_null()) {
        target.intersect_with(*bitmap);
        return;
    }
    std::array<ItemId, SMALL_CAPACITY> shared{};
    std::size_t count = 0;
    for_each([&](ItemId id) {
        if (target.contains(id)) shared[count++] = id;
    });
    target = Bitmap();
    target.add_many(shared.data(), count);
}

std::span<const ItemId> HybridSet::small_items() const {
    const auto* small = std::get_if<SmallIds>(&content_);
    check(small != nullptr, "not a small set");
    return small->used();
}

}  // namespace quillmarsh

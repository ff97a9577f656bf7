// HybridSet operations. Union and intersection first take the receiver's
// content out (leaving Empty behind) and write the result back at the end, so a
// failure part-way leaves an Empty set rather than a half-combined one.
#include "hybrid_set.h"

#include <algorithm>
#include <utility>

namespace quillmarsh {

void HybridSet::release() noexcept {
    if (form_ == Form::Bitmap) bitmap_.~Bitmap();
    form_ = Form::Empty;
    small_len_ = 0;
}

void HybridSet::take_content(HybridSet& other) noexcept {
    if (other.form_ == Form::Small) {
        items_ = other.items_;
        small_len_ = other.small_len_;
    } else if (other.form_ == Form::Bitmap) {
        new (&bitmap_) Bitmap(std::move(other.bitmap_));
        other.release();
        form_ = Form::Bitmap;
        return;
    }
    form_ = other.form_;
}

HybridSet HybridSet::take_out() noexcept {
    HybridSet out(std::move(*this));
    release();
    return out;
}

void HybridSet::set_small(const SmallArray& items, std::uint32_t len) noexcept {
    release();
    items_ = items;
    small_len_ = static_cast<std::uint8_t>(len);
    form_ = Form::Small;
}

void HybridSet::set_bitmap(Bitmap b) noexcept {
    release();
    new (&bitmap_) Bitmap(std::move(b));
    form_ = Form::Bitmap;
}

bool HybridSet::small_holds(ItemId id) const {
    const ItemId* end = items_.data() + small_len_;
    return std::find(items_.data(), end, id) != end;
}

Bitmap HybridSet::small_to_bitmap() const {
    Bitmap b;
    b.add_many(items_.data(), small_len_);
    return b;
}

HybridSet HybridSet::empty_small() {
    HybridSet s;
    s.set_small(SmallArray{}, 0);
    return s;
}

HybridSet HybridSet::single(ItemId id) {
    HybridSet s;
    s.set_small(SmallArray{id}, 1);
    return s;
}

HybridSet HybridSet::from_bitmap(Bitmap b) {
    HybridSet s;
    s.set_bitmap(std::move(b));
    return s;
}

void HybridSet::insert(ItemId id) {
    if (form_ == Form::Small) {
        if (small_holds(id)) return;
        if (small_len_ < SMALL_CAPACITY) {
            items_[small_len_++] = id;
            return;
        }
        // Build the bitmap completely before replacing the inline ids, so a
        // failed allocation leaves the set as it was.
        Bitmap b = small_to_bitmap();
        b.add(id);
        set_bitmap(std::move(b));
    } else if (form_ == Form::Bitmap) {
        bitmap_.add(id);
    } else {
        fail("not implemented");
    }
}

void HybridSet::remove(ItemId id) {
    if (form_ == Form::Small) {
        ItemId* begin = items_.data();
        ItemId* end = begin + small_len_;
        ItemId* found = std::find(begin, end, id);
        if (found == end) return;
        std::move(found + 1, end, found);  // keeps insertion order
        --small_len_;
    } else if (form_ == Form::Bitmap) {
        bitmap_.remove(id);
    } else {
        fail("not yet implemented");
    }
}

bool HybridSet::contains(ItemId id) const {
    if (form_ == Form::Small) return small_holds(id);
    if (form_ == Form::Bitmap) return bitmap_.contains(id);
    return false;
}

bool HybridSet::is_empty() const {
    if (form_ == Form::Small) return small_len_ == 0;
    if (form_ == Form::Bitmap) return bitmap_.is_empty();
    fail("not yet implemented");
}

std::uint32_t HybridSet::len() const {
    if (form_ == Form::Small) return small_len_;
    if (form_ == Form::Bitmap) return static_cast<std::uint32_t>(bitmap_.cardinality());
    return 0;
}

void HybridSet::unite(const HybridSet& other) {
    // Taking the content out first would empty `other` too when it is this set.
    if (&other == this) return;
    HybridSet mine = take_out();

    if (mine.form_ == Form::Empty) {
        if (other.form_ == Form::Small) {
            set_small(other.items_, other.small_len_);
        } else if (other.form_ == Form::Bitmap) {
            set_bitmap(other.bitmap_.copy());
        }
        return;  // Empty with Empty stays Empty
    }
    if (other.form_ == Form::Empty) {
        *this = std::move(mine);
        return;
    }
    if (mine.form_ == Form::Small) {
        if (other.form_ == Form::Small) {
            // The combined count decides, even when the two share ids.
            if (mine.small_len_ + other.small_len_ <= SMALL_CAPACITY) {
                for (std::uint32_t i = 0; i < other.small_len_; ++i) {
                    ItemId id = other.items_[i];
                    if (!mine.small_holds(id)) mine.items_[mine.small_len_++] = id;
                }
                *this = std::move(mine);
            } else {
                Bitmap b = mine.small_to_bitmap();
                b.add_many(other.items_.data(), other.small_len_);
                set_bitmap(std::move(b));
            }
        } else {
            Bitmap b = mine.small_to_bitmap();
            b.unite_with(other.bitmap_);
            set_bitmap(std::move(b));
        }
        return;
    }
    if (other.form_ == Form::Small) {
        mine.bitmap_.add_many(other.items_.data(), other.small_len_);
    } else {
        mine.bitmap_.unite_with(other.bitmap_);
    }
    *this = std::move(mine);
}

void HybridSet::intersect(const HybridSet& other) {
    // Taking the content out first would empty `other` too when it is this set.
    if (&other == this) return;
    HybridSet mine = take_out();

    if (mine.form_ == Form::Empty || other.form_ == Form::Empty) {
        set_small(SmallArray{}, 0);  // `mine`, a bitmap perhaps, is released on return
        return;
    }
    if (mine.form_ == Form::Small) {
        Bitmap b = mine.small_to_bitmap();
        if (other.form_ == Form::Small) {
            b.intersect_with(other.small_to_bitmap());
        } else {
            b.intersect_with(other.bitmap_);
        }
        set_bitmap(std::move(b));
        return;
    }
    if (other.form_ == Form::Small) {
        mine.bitmap_.intersect_with(other.small_to_bitmap());
    } else {
        mine.bitmap_.intersect_with(other.bitmap_);
    }
    *this = std::move(mine);
}

HybridSet HybridSet::clone() const {
    HybridSet out;
    if (form_ == Form::Small) {
        out.set_small(items_, small_len_);
    } else if (form_ == Form::Bitmap) {
        out.set_bitmap(bitmap_.copy());
    }
    return out;
}

Bitmap HybridSet::into_bitmap() && {
    HybridSet mine = take_out();
    if (mine.form_ == Form::Small) return mine.small_to_bitmap();
    if (mine.form_ == Form::Bitmap) return std::move(mine.bitmap_);
    return Bitmap();
}

void HybridSet::add_to(Bitmap& target) const {
    if (form_ == Form::Small) {
        target.add_many(items_.data(), small_len_);
    } else if (form_ == Form::Bitmap) {
        target.unite_with(bitmap_);
    }
}

void HybridSet::intersect_into(Bitmap& target) const {
    if (const Bitmap* bitmap = bitmap_or_null()) {
        target.intersect_with(*bitmap);
        return;
    }
    SmallArray shared{};
    std::size_t count = 0;
    for_each([&](ItemId id) {
        if (target.contains(id)) shared[count++] = id;
    });
    target = Bitmap();
    target.add_many(shared.data(), count);
}

std::span<const ItemId> HybridSet::small_items() const {
    check(form_ == Form::Small, "not a small set");
    return {items_.data(), small_len_};
}

}  // namespace quillmarsh

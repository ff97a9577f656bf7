// HybridSet operations. Union and intersection first take the receiver's
// content out (leaving Empty behind) and write the result back at the end, so a
// failure part-way leaves an Empty set rather than a half-combined one.
#include "hybrid_set.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quillmarsh {

void HybridSet::set_small(const ItemId* items, std::uint32_t len) noexcept {
    release();
    if (len == 0) {
        set_marker(NO_IDS_MARKER);
        return;
    }
    SmallArray padded;
    for (std::uint32_t i = 0; i < SMALL_CAPACITY; ++i) padded[i] = items[std::min(i, len - 1)];
    items_ = padded;
}

void HybridSet::mark_bitmap() noexcept {
    auto address = reinterpret_cast<std::uintptr_t>(big_.bitmap.raw());
    big_.mark[0] = big_.mark[1] = static_cast<std::uint32_t>(address) ^ 1u;
}

void HybridSet::set_bitmap(Bitmap b) noexcept {
    release();
    new (&big_.bitmap) Bitmap(std::move(b));
    mark_bitmap();
}

HybridSet HybridSet::take_out() noexcept {
    HybridSet out(std::move(*this));
    release();
    return out;
}

Bitmap HybridSet::small_to_bitmap() const {
    Bitmap b;
    b.add_many(items_.data(), small_count());
    return b;
}

HybridSet HybridSet::from_bitmap(Bitmap b) {
    HybridSet s;
    s.set_bitmap(std::move(b));
    return s;
}

void HybridSet::insert(ItemId id) {
    Words w = words();
    if (!is_marked(w) || marker_of(w) == NO_IDS_MARKER) {
        if (contains(id)) return;
        std::uint32_t len = is_marked(w) ? 0 : small_len(w);
        if (len < SMALL_CAPACITY) {
            for (std::uint32_t i = len; i < SMALL_CAPACITY; ++i) items_[i] = id;
            return;
        }
        // Build the bitmap completely before replacing the inline ids, so a
        // failed allocation leaves the set as it was.
        Bitmap b = small_to_bitmap();
        b.add(id);
        set_bitmap(std::move(b));
    } else if (is_bitmap_marker(marker_of(w))) {
        big_.bitmap.add_keeping_bitsets(id);
    } else {
        fail("not implemented");
    }
}

void HybridSet::insert_many(std::span<ItemId> ids) {
    // While the set is Small, ids go in one at a time, as far as the first
    // one that would make the fifth.
    std::size_t taken = 0;
    for (; taken < ids.size() && !is_bitmap(); ++taken) {
        if (small_count() == SMALL_CAPACITY && !contains(ids[taken])) break;
        insert(ids[taken]);
    }
    std::span<ItemId> rest = ids.subspan(taken);
    if (rest.empty()) return;
    if (is_bitmap()) {
        big_.bitmap.add_ids(rest);
        big_.bitmap.keep_bitsets();
        return;
    }
    // One list, so that each container is laid out once at its final size.
    // The bitmap is complete before it replaces the inline ids, so a failed
    // allocation leaves the set as it was.
    std::vector<ItemId> all(small_items().begin(), small_items().end());
    all.insert(all.end(), rest.begin(), rest.end());
    Bitmap b = Bitmap::of_ids(all);
    b.keep_bitsets();
    set_bitmap(std::move(b));
}

void HybridSet::remove(ItemId id) {
    Words w = words();
    if (!is_marked(w)) {
        std::uint32_t len = small_len(w);
        ItemId* end = w.data() + len;
        ItemId* found = std::find(w.data(), end, id);
        if (found == end) return;
        std::move(found + 1, end, found);  // keeps insertion order
        set_small(w.data(), len - 1);
    } else if (is_bitmap_marker(marker_of(w))) {
        big_.bitmap.remove_keeping_bitsets(id);
    } else if (marker_of(w) == EMPTY_MARKER) {
        fail("not yet implemented");
    }
}

bool HybridSet::is_empty() const {
    Form f = form();
    if (f == Form::Small) return small_count() == 0;
    if (f == Form::Bitmap) return big_.bitmap.is_empty();
    fail("not yet implemented");
}

std::uint32_t HybridSet::len() const {
    Form f = form();
    if (f == Form::Small) return small_count();
    if (f == Form::Bitmap) return static_cast<std::uint32_t>(big_.bitmap.cardinality());
    return 0;
}

std::uint64_t HybridSet::estimated_len() const {
    if (const Bitmap* bitmap = bitmap_or_null()) return bitmap->estimated_cardinality();
    return len();
}

void HybridSet::unite(const HybridSet& other) {
    // Taking the content out first would empty `other` too when it is this set.
    if (&other == this) return;
    HybridSet mine = take_out();
    const Form mine_form = mine.form();
    const Form other_form = other.form();

    if (mine_form == Form::Empty) {
        if (other_form == Form::Small) {
            set_small(other.items_.data(), other.small_count());
        } else if (other_form == Form::Bitmap) {
            set_bitmap(other.big_.bitmap.copy());
        }
        return;  // Empty with Empty stays Empty
    }
    if (other_form == Form::Empty) {
        *this = std::move(mine);
        return;
    }
    if (mine_form == Form::Small) {
        if (other_form == Form::Small) {
            // The combined count decides, even when the two share ids.
            std::uint32_t len = mine.small_count();
            std::uint32_t other_len = other.small_count();
            if (len + other_len <= SMALL_CAPACITY) {
                SmallArray ids = mine.items_;
                for (std::uint32_t i = 0; i < other_len; ++i) {
                    ItemId id = other.items_[i];
                    if (std::find(ids.data(), ids.data() + len, id) == ids.data() + len) ids[len++] = id;
                }
                set_small(ids.data(), len);
            } else {
                Bitmap b = mine.small_to_bitmap();
                b.add_many(other.items_.data(), other_len);
                set_bitmap(std::move(b));
            }
        } else {
            Bitmap b = mine.small_to_bitmap();
            b.unite_with(other.big_.bitmap);
            b.keep_bitsets();
            set_bitmap(std::move(b));
        }
        return;
    }
    if (other_form == Form::Small) {
        mine.big_.bitmap.add_many(other.items_.data(), other.small_count());
    } else {
        mine.big_.bitmap.unite_with(other.big_.bitmap);
    }
    mine.big_.bitmap.keep_bitsets();
    *this = std::move(mine);
}

void HybridSet::intersect(const HybridSet& other) {
    // Taking the content out first would empty `other` too when it is this set.
    if (&other == this) return;
    HybridSet mine = take_out();
    const Form mine_form = mine.form();
    const Form other_form = other.form();

    if (mine_form == Form::Empty || other_form == Form::Empty) {
        set_marker(NO_IDS_MARKER);  // `mine`, a bitmap perhaps, is released on return
        return;
    }
    if (mine_form == Form::Small) {
        Bitmap b = mine.small_to_bitmap();
        if (other_form == Form::Small) {
            b.intersect_with(other.small_to_bitmap());
        } else {
            b.intersect_with(other.big_.bitmap);
        }
        set_bitmap(std::move(b));
        return;
    }
    if (other_form == Form::Small) {
        mine.big_.bitmap.intersect_with(other.small_to_bitmap());
    } else {
        mine.big_.bitmap.intersect_with(other.big_.bitmap);
    }
    *this = std::move(mine);
}

HybridSet HybridSet::clone() const {
    HybridSet out;
    if (is_bitmap()) {
        out.set_bitmap(big_.bitmap.copy());
    } else {
        out.items_ = items_;  // Empty, or Small with or without ids
    }
    return out;
}

Bitmap HybridSet::into_bitmap() && {
    HybridSet mine = take_out();
    Form f = mine.form();
    if (f == Form::Small) return mine.small_to_bitmap();
    if (f == Form::Bitmap) return std::move(mine.big_.bitmap);
    return Bitmap();
}

void HybridSet::add_to(Bitmap& target) const {
    Form f = form();
    if (f == Form::Small) {
        target.add_many(items_.data(), small_count());
    } else if (f == Form::Bitmap) {
        target.unite_with(big_.bitmap);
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

namespace {

Bitmap probed_intersection(const Bitmap& smaller, const Bitmap& larger) {
    IdList ids = smaller.to_id_list();
    ids.resize(larger.keep_held(std::span<ItemId>(ids.data(), ids.size())));
    Bitmap out;
    out.add_many(ids.data(), ids.size());
    return out;
}

}  // namespace

// A small set is intersected with a much larger one by asking the larger
// about each of its ids: each question reads a line or two of the larger
// set's containers, where intersecting container by container searches
// through each of them. Between sets of like sizes a merge of the two is
// cheaper than a question per id.
bool worth_probing(std::uint64_t smaller, std::uint64_t larger) {
    constexpr std::uint64_t MAX_PROBED_IDS = 1024;
    constexpr std::uint64_t MIN_SIZE_RATIO = 16;
    return smaller <= MAX_PROBED_IDS && larger >= MIN_SIZE_RATIO * smaller;
}

std::size_t HybridSet::keep_held(std::span<ItemId> ids) const {
    if (const Bitmap* bitmap = bitmap_or_null()) return bitmap->keep_held(ids);
    const auto end = std::remove_if(ids.begin(), ids.end(), [&](ItemId id) { return !contains(id); });
    return std::size_t(end - ids.begin());
}

IdList HybridSet::to_id_list() const {
    if (const Bitmap* bitmap = bitmap_or_null()) return bitmap->to_id_list();
    IdList out;
    for_each([&](ItemId id) { out.push_back(id); });
    std::sort(out.begin(), out.end());  // a Small set keeps the order its ids came in
    return out;
}

Bitmap HybridSet::intersection(const HybridSet& other) const {
    const Bitmap* mine = bitmap_or_null();
    const Bitmap* theirs = other.bitmap_or_null();
    if (mine != nullptr && theirs != nullptr) {
        const Bitmap* smaller = mine;
        const Bitmap* larger = theirs;
        std::uint64_t smaller_len = estimated_len();
        std::uint64_t larger_len = other.estimated_len();
        if (smaller_len > larger_len) {
            std::swap(smaller, larger);
            std::swap(smaller_len, larger_len);
        }
        if (worth_probing(smaller_len, larger_len)) return probed_intersection(*smaller, *larger);
        mine->prefetch_containers();
        theirs->prefetch_containers();
        return mine->intersection(*theirs);
    }
    // At least one side holds four ids or fewer: ask the other about each.
    const HybridSet& few = mine != nullptr ? other : *this;
    const HybridSet& many = mine != nullptr ? *this : other;
    SmallArray shared{};
    std::size_t count = 0;
    few.for_each([&](ItemId id) {
        if (many.contains(id)) shared[count++] = id;
    });
    Bitmap out;
    out.add_many(shared.data(), count);
    return out;
}

}  // namespace quillmarsh

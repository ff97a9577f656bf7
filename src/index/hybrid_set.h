// HybridSet: the set of ItemIds kept for one (attribute, value) pair.
//
// Most values are held by one to four objects, so a set starts as an inline
// list and becomes a Roaring bitmap only when it has to hold a fifth id. The
// same type serves as an accumulator wherever ids are gathered one at a time.
//
// Forms, in the order of Form:
//   Empty  - no payload. The default value, and what a set holds while union
//            or intersection has moved its content out. Only the union of two
//            Empty sets produces it as a result. insert, remove and is_empty
//            refuse it; contains, len, unite, add_to and for_each treat it as
//            the empty set.
//   Small  - up to SMALL_CAPACITY ids inline, in insertion order, each at most
//            once. Never more than four: the fifth insertion converts.
//   Bitmap - an owned Roaring bitmap. A Bitmap set never goes back to Small,
//            however few ids removals leave in it (an empty bitmap is valid).
//            Its insertions and removals keep a container of many ids as a
//            bitset (Bitmap::add_keeping_bitsets), which probes read fastest.
//
// Costs: Small needs no heap allocation; contains and remove scan at most four
// entries. Union and intersection work in place on a Bitmap receiver, so an
// accumulated bitmap is never copied, and into_bitmap hands a Bitmap set's own
// bitmap over without copying. The Small merge decides on the combined count
// of both operands, not on the number of distinct ids, so two Small sets whose
// counts add up to five become a Bitmap even when they share ids.
//
// Layout: 16 bytes, with no tag of its own. Every value entry of every
// attribute holds a set, and a separate tag would make it 24. A Small
// set keeps its ids in four words and fills the words beyond its count with
// copies of its last id: [a,a,a,a], [a,b,b,b], [a,b,c,c], [a,b,c,d]. Since
// the ids of a set are distinct, the count can be read back from which
// neighbouring words are equal, and no Small set has its first two words
// equal but the third different. That pattern marks the other forms: the
// last two words hold a bitmap pointer, and the first two hold the pointer's
// low half with its lowest bit flipped. Two pointer values that no bitmap can
// have, 0 and 1, stand for Empty and for a Small set without ids.
//
// No locking: a set belongs to a structure whose owner serialises access.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "bitmap.h"

namespace quillmarsh {

class HybridSet {
public:
    enum class Form : std::uint8_t { Empty, Small, Bitmap };
    static constexpr std::uint32_t SMALL_CAPACITY = 4;

    HybridSet() noexcept { set_marker(EMPTY_MARKER); }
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

    static HybridSet empty_small() {
        HybridSet s;
        s.set_marker(NO_IDS_MARKER);
        return s;
    }
    static HybridSet single(ItemId id) {
        HybridSet s;
        s.items_ = {id, id, id, id};
        return s;
    }
    static HybridSet from_bitmap(Bitmap b);

    Form form() const {
        Words w = words();
        if (!is_marked(w)) return Form::Small;
        std::uint64_t marker = marker_of(w);
        return marker == EMPTY_MARKER ? Form::Empty : marker == NO_IDS_MARKER ? Form::Small : Form::Bitmap;
    }

    void insert(ItemId id);
    // Inserts every id of `ids` (any order, repeats allowed; `ids` may be
    // reordered), as many single insertions would, but lays a new bitmap out
    // once with all of them instead of growing it an id at a time.
    void insert_many(std::span<ItemId> ids);
    void remove(ItemId id);
    bool contains(ItemId id) const {
        Words w = words();
        // The padding repeats held ids, so all four words can be compared.
        if (!is_marked(w)) return (w[0] == id) | (w[1] == id) | (w[2] == id) | (w[3] == id);
        return is_bitmap_marker(marker_of(w)) && big_.bitmap.contains(id);
    }
    bool is_empty() const;
    std::uint32_t len() const;
    // len() for Small sets; for a Bitmap set, an estimate from its first
    // container (see Bitmap::estimated_cardinality). Zero only when empty.
    std::uint64_t estimated_len() const;

    void unite(const HybridSet& other);
    void intersect(const HybridSet& other);

    HybridSet clone() const;
    Bitmap into_bitmap() &&;
    void add_to(Bitmap& target) const;

    template <class F>
    void for_each(F&& f) const {
        Words w = words();
        if (!is_marked(w)) {
            std::uint32_t len = small_len(w);
            for (std::uint32_t i = 0; i < len; ++i) f(w[i]);
        } else if (is_bitmap_marker(marker_of(w))) {
            big_.bitmap.for_each(f);
        }
    }

    // The ids of a Small set in their stored (insertion) order; fails on other forms.
    std::span<const ItemId> small_items() const {
        Words w = words();
        if (!is_marked(w)) return {items_.data(), small_len(w)};
        check(marker_of(w) == NO_IDS_MARKER, "not a small set");
        return {};
    }
    // The bitmap of a Bitmap set, or null for the other forms (read access without a copy).
    const Bitmap* bitmap_or_null() const { return is_bitmap() ? &big_.bitmap : nullptr; }
    // Narrows `target` to the ids it shares with this set, in place.
    void intersect_into(Bitmap& target) const;
    // The ids this set shares with `other`, as a new bitmap; neither set is copied.
    Bitmap intersection(const HybridSet& other) const;
    // Moves the ids of `ids` this set holds to its front, in order, and
    // returns how many there are.
    std::size_t keep_held(std::span<ItemId> ids) const;
    // The ids in ascending order (none for Empty).
    IdList to_id_list() const;

private:
    using SmallArray = std::array<ItemId, SMALL_CAPACITY>;
    using Words = std::array<std::uint32_t, 4>;

    static constexpr std::uint64_t EMPTY_MARKER = 0;
    static constexpr std::uint64_t NO_IDS_MARKER = 1;

    // The four words as stored, whichever form is active.
    Words words() const noexcept {
        Words w;
        std::memcpy(w.data(), static_cast<const void*>(this), sizeof w);
        return w;
    }
    static bool is_marked(const Words& w) noexcept { return w[0] == w[1] && w[1] != w[2]; }
    static std::uint64_t marker_of(const Words& w) noexcept { return w[2] | (std::uint64_t(w[3]) << 32); }
    static bool is_bitmap_marker(std::uint64_t marker) noexcept { return marker > NO_IDS_MARKER; }
    // The id count of an unmarked (Small, with ids) set.
    static std::uint32_t small_len(const Words& w) noexcept {
        return 1u + (w[0] != w[1]) + (w[1] != w[2]) + (w[2] != w[3]);
    }
    // The id count of any Small set: 0 for the one without ids (marked).
    std::uint32_t small_count() const noexcept {
        Words w = words();
        return is_marked(w) ? 0 : small_len(w);
    }
    bool is_bitmap() const noexcept {
        Words w = words();
        return is_marked(w) && is_bitmap_marker(marker_of(w));
    }

    // Writes a marked form without a bitmap (Empty or Small without ids).
    void set_marker(std::uint64_t marker) noexcept {
        auto low = static_cast<std::uint32_t>(marker);
        items_ = {low ^ 1u, low ^ 1u, low, static_cast<std::uint32_t>(marker >> 32)};
    }
    // Small ids `items[0..len)`, in order, padded; len 0 gives the marked form.
    void set_small(const ItemId* items, std::uint32_t len) noexcept;
    // Replaces whatever the set holds.
    void set_bitmap(Bitmap b) noexcept;
    void mark_bitmap() noexcept;
    Bitmap small_to_bitmap() const;
    // Moves the content out, leaving this set Empty whatever its form.
    HybridSet take_out() noexcept;

    void release() noexcept {
        if (is_bitmap()) big_.bitmap.~Bitmap();
        set_marker(EMPTY_MARKER);
    }
    void take_content(HybridSet& other) noexcept {
        if (other.is_bitmap()) {
            new (&big_.bitmap) Bitmap(std::move(other.big_.bitmap));
            big_.mark[0] = big_.mark[1] = other.big_.mark[0];
            other.set_marker(EMPTY_MARKER);
        } else {
            items_ = other.items_;
        }
    }

    struct BitmapForm {
        std::array<std::uint32_t, 2> mark;
        Bitmap bitmap;
    };
    union {
        SmallArray items_;  // Small with ids, Empty, and Small without ids
        BitmapForm big_;    // Bitmap
    };
};

static_assert(sizeof(HybridSet) == 16);

// Whether a set of `smaller` ids meets one of `larger` ids best by asking the
// larger about each of its ids rather than by merging the two.
bool worth_probing(std::uint64_t smaller, std::uint64_t larger);

}  // namespace quillmarsh

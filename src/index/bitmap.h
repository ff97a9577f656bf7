// Bitmap: an owning, move-only handle to one CRoaring bitmap of ItemIds.
//
// Every id set that leaves an evaluation step is one of these, owned by its
// caller. A bitmap that cannot be allocated is an internal failure, so a
// Bitmap always holds a valid roaring_bitmap_t.
#pragma once

#include <roaring/roaring.h>

#include <absl/container/inlined_vector.h>
#include <absl/functional/function_ref.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "container_pool.h"
#include "internal_failure.h"

namespace quillmarsh {

using ItemId = std::uint32_t;
// Ids taken out of a set to be listed; most answers are short and stay inline.
using IdList = absl::InlinedVector<ItemId, 64>;

class Bitmap {
public:
    Bitmap() : raw_(create_raw()) {}
    ~Bitmap() {
        if (raw_ != nullptr) release_bitmap(raw_);
    }
    Bitmap(Bitmap&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
    Bitmap& operator=(Bitmap&& other) noexcept {
        if (this != &other) {
            if (raw_ != nullptr) release_bitmap(raw_);
            raw_ = std::exchange(other.raw_, nullptr);
        }
        return *this;
    }
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;

    static Bitmap of(const std::vector<ItemId>& ids) {
        Bitmap b;
        b.add_many(ids.data(), ids.size());
        return b;
    }

    // The ids, in any order and possibly repeated, as a new bitmap. The ids
    // may be reordered. A short list is dealt out by container and each
    // container laid out directly, with no sorted copy of the whole list.
    static Bitmap of_ids(std::span<ItemId> ids);

    // An independent copy with the same content.
    Bitmap copy() const {
        Bitmap b;
        check(roaring_bitmap_overwrite(b.raw_, raw_), "failed to copy a bitmap");
        return b;
    }

    void add(ItemId id) { roaring_bitmap_add(raw_, id); }
    // Adds ids in any order, repeats allowed; `ids` may be reordered. An
    // empty bitmap is laid out as of_ids does.
    void add_ids(std::span<ItemId> ids);
    // Into an empty bitmap, ascending ids are laid out directly (see
    // fill_from_ascending); anything else goes through CRoaring's own add.
    void add_many(const ItemId* ids, std::size_t count) {
        if (count == 0) return;
        if (is_empty() && fill_from_ascending(ids, count)) return;
        roaring_bitmap_add_many(raw_, count, ids);
    }
    bool remove(ItemId id) { return roaring_bitmap_remove_checked(raw_, id); }

    // Stored sets are probed one id at a time (keyword lookups, candidates
    // of ranges). A probe into an array container searches it, one into a
    // bitset reads one word; so a stored set turns a container into a bitset
    // from BITSET_FROM ids on, well before CRoaring itself would, and turns it
    // back only below ARRAY_BELOW, so that a set hovering near the line does
    // not convert on every change. A bitset costs at most twice the array it
    // replaces when made, and never more than 8 KB per 65,536 ids.
    static constexpr std::int32_t BITSET_FROM = 2048;
    static constexpr std::int32_t ARRAY_BELOW = 1536;
    void add_keeping_bitsets(ItemId id);
    bool remove_keeping_bitsets(ItemId id);
    // Applies the same rule to every container, after a bulk change.
    void keep_bitsets();
    bool contains(ItemId id) const { return roaring_bitmap_contains(raw_, id); }
    bool is_empty() const { return roaring_bitmap_is_empty(raw_); }
    std::uint64_t cardinality() const { return roaring_bitmap_get_cardinality(raw_); }
    std::uint64_t estimated_cardinality() const;
    // Moves the ids of `ids` that this bitmap holds to its front, in order,
    // and returns how many there are.
    std::size_t keep_held(std::span<ItemId> ids) const;
    // The same for the ids that any of `holders` holds.
    static std::size_t keep_held_by_any(std::span<ItemId> ids, std::span<const Bitmap* const> holders);
    // Starts loading each container's header and, for array containers, its values.
    void prefetch_containers() const;
    // Starts loading what adding or removing `id` reads and writes in each
    // of `bitmaps`: the bitmap, its container table, the container for `id`
    // and the values around it. Each bitmap is a chain of separate blocks;
    // the chains are followed side by side, one stage at a time, so that
    // their misses overlap instead of following one another.
    static void prefetch_for_change(std::span<const Bitmap* const> bitmaps, ItemId id);
    ItemId maximum() const { return roaring_bitmap_maximum(raw_); }  // 0 when empty

    void intersect_with(const Bitmap& other) { roaring_bitmap_and_inplace(raw_, other.raw_); }
    void unite_with(const Bitmap& other) { roaring_bitmap_or_inplace(raw_, other.raw_); }
    void subtract(const Bitmap& other) { roaring_bitmap_andnot_inplace(raw_, other.raw_); }
    void overwrite_with(const Bitmap& other) {
        check(roaring_bitmap_overwrite(raw_, other.raw_), "failed to copy a bitmap");
    }

    Bitmap intersection(const Bitmap& other) const { return Bitmap(roaring_bitmap_and(raw_, other.raw_)); }
    Bitmap difference(const Bitmap& other) const { return Bitmap(roaring_bitmap_andnot(raw_, other.raw_)); }
    bool intersects(const Bitmap& other) const { return roaring_bitmap_intersect(raw_, other.raw_); }
    bool operator==(const Bitmap& other) const { return roaring_bitmap_equals(raw_, other.raw_); }

    // Union of many bitmaps at once into a new one.
    static Bitmap union_of(std::span<const Bitmap* const> parts);
    // The union of `parts` and of `ids`, which come in any order and may
    // repeat or lie in a part too. The ids may be reordered.
    static Bitmap union_with_ids(std::span<const Bitmap* const> parts, std::span<ItemId> ids);
    // The ids of `candidates` that some bitmap of `include` holds and none of
    // `exclude` does, as a new bitmap: what intersecting the candidates with
    // the union of `include`, less the union of `exclude`, gives, without
    // building either union.
    static Bitmap select(const Bitmap& candidates, std::span<const Bitmap* const> include,
                         std::span<const Bitmap* const> exclude);

    // Calls f(id) for every id in ascending order.
    template <typename F>
    void for_each(F&& f) const {
        roaring_uint32_iterator_t it;
        roaring_init_iterator(raw_, &it);
        while (it.has_value) {
            f(static_cast<ItemId>(it.current_value));
            roaring_advance_uint32_iterator(&it);
        }
    }

    // Calls f(span) with the ids in ascending order, up to BLOCK of them at a
    // time, so that a large bitmap is read without first copying all its ids.
    // The containers are read in order; prefetch_containers asks for them
    // all at once beforehand.
    static constexpr std::size_t BLOCK = 8192;
    void for_each_block(absl::FunctionRef<void(std::span<const ItemId>)> f) const;

    // The ids in ascending order. The containers are scattered allocations,
    // so all of them are asked for before any is read.
    IdList to_id_list() const;

    std::vector<ItemId> to_vector() const {
        std::vector<ItemId> out(cardinality());
        if (!out.empty()) roaring_bitmap_to_uint32_array(raw_, out.data());
        return out;
    }

    roaring_bitmap_t* raw() noexcept { return raw_; }
    const roaring_bitmap_t* raw() const noexcept { return raw_; }

private:
    bool fill_from_ascending(const ItemId* ids, std::size_t count);
    static Bitmap merge_by_key(std::span<const Bitmap* const> parts);
    static Bitmap sort_and_unite(std::span<const Bitmap* const> parts, std::span<ItemId> ids);

    explicit Bitmap(roaring_bitmap_t* adopted) : raw_(adopted) {
        check(raw_ != nullptr, "failed to allocate a bitmap");
    }
    static roaring_bitmap_t* create_raw() {
        roaring_bitmap_t* r = roaring_bitmap_create();
        check(r != nullptr, "failed to allocate a bitmap");
        return r;
    }

    roaring_bitmap_t* raw_;
};

// The smallest and the largest of ids (not empty). A plain loop that the
// compiler turns into vector minima and maxima: std::minmax_element branches
// on every comparison, a coin toss for the predictor on ids in random order.
struct IdBounds {
    ItemId smallest;
    ItemId largest;
};
inline IdBounds id_bounds(std::span<const ItemId> ids) {
    ItemId smallest = ids[0];
    ItemId largest = ids[0];
    for (ItemId id : ids) {
        smallest = std::min(smallest, id);
        largest = std::max(largest, id);
    }
    return {smallest, largest};
}

// Sorts ids ascending, as Bitmap::add_many wants them to append container by
// container. Out of line: its digit counts take 8 KB of stack, which must not
// land in the frames of recursive callers.
void sort_ids(std::span<ItemId> ids);

}  // namespace quillmarsh

#include "bitmap.h"

#include <roaring/containers/containers.h>

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <array>

namespace quillmarsh {

namespace {

// Membership tests against one bitmap, many in a row. Each id's container is
// found by its high bits in a direct table, instead of by a binary search
// over the keys whose branches mispredict on scattered ids. Keys spread too
// thinly for a small table fall back to that search.
class Membership {
public:
    explicit Membership(const Bitmap& bitmap) {
        const roaring_array_t& containers = bitmap.raw()->high_low_container;
        if (containers.size == 0) return;
        first_key_ = containers.keys[0];
        const std::size_t span = std::size_t(containers.keys[containers.size - 1]) - first_key_ + 1;
        if (span > 4 * std::size_t(containers.size) + 64) {
            fallback_ = &bitmap;
            return;
        }
        entries_.resize(span);
        for (std::int32_t i = 0; i < containers.size; ++i) {
            entries_[containers.keys[i] - first_key_] = Entry{containers.containers[i], containers.typecodes[i]};
        }
    }
    bool contains(ItemId id) const { return fallback_ != nullptr ? fallback_->contains(id) : in_table(id); }
    bool uses_table() const { return fallback_ == nullptr; }
    bool in_table(ItemId id) const {
        const std::size_t slot = std::size_t(id >> 16) - first_key_;  // wraps past the end below the first key
        if (slot >= entries_.size() || entries_[slot].container == nullptr) return false;
        return container_contains(entries_[slot].container, std::uint16_t(id), entries_[slot].typecode);
    }

private:
    struct Entry {
        const void* container = nullptr;
        std::uint8_t typecode = 0;
    };
    const Bitmap* fallback_ = nullptr;
    std::size_t first_key_ = 0;
    absl::InlinedVector<Entry, 32> entries_;  // a table for up to two million ids without allocating
};

template <typename Contains>
std::size_t keep_where(std::span<ItemId> ids, Contains&& contains) {
    // No branch per id: the lookups of several ids overlap instead of each
    // waiting behind a mispredicted branch.
    std::size_t count = 0;
    for (ItemId id : ids) {
        ids[count] = id;
        count += contains(id) ? 1 : 0;
    }
    return count;
}

}  // namespace

std::size_t Bitmap::keep_held(std::span<ItemId> ids) const {
    const Membership membership(*this);
    if (membership.uses_table()) return keep_where(ids, [&](ItemId id) { return membership.in_table(id); });
    return keep_where(ids, [&](ItemId id) { return contains(id); });
}

std::size_t Bitmap::keep_held_by_any(std::span<ItemId> ids, std::span<const Bitmap* const> holders) {
    std::vector<Membership> memberships;
    memberships.reserve(holders.size());
    for (const Bitmap* holder : holders) memberships.emplace_back(*holder);
    return keep_where(ids, [&](ItemId id) {
        return std::any_of(memberships.begin(), memberships.end(), [&](const Membership& m) { return m.contains(id); });
    });
}

void Bitmap::prefetch_containers() const {
    const roaring_array_t& containers = raw_->high_low_container;
    for (std::int32_t i = 0; i < containers.size; ++i) __builtin_prefetch(containers.containers[i]);
    for (std::int32_t i = 0; i < containers.size; ++i) {
        if (containers.typecodes[i] == ARRAY_CONTAINER_TYPE_CODE) {
            const auto* array = static_cast<const array_container_t*>(containers.containers[i]);
            __builtin_prefetch(array->array);
        }
    }
}

// The exact count visits every container, each its own allocation, so for an
// ordering decision only the first is asked and taken as typical. Zero only
// when the bitmap is empty.
std::uint64_t Bitmap::estimated_cardinality() const {
    const roaring_array_t& containers = raw_->high_low_container;
    if (containers.size <= 2) return cardinality();
    const auto in_first = std::uint64_t(container_get_cardinality(containers.containers[0], containers.typecodes[0]));
    return in_first > 0 ? in_first * std::uint64_t(containers.size) : cardinality();
}

// Long vectors (ids gathered from many small lists) take a radix sort over
// 11-bit digits, skipping the digits above the largest id; it beats
// comparison sorting from about a few hundred ids on.
void sort_ids(std::vector<ItemId>& ids) {
    constexpr std::size_t RADIX_MIN = 512;
    constexpr unsigned DIGIT_BITS = 11;
    constexpr std::uint32_t DIGIT_MASK = (1u << DIGIT_BITS) - 1;
    if (ids.size() < RADIX_MIN) {
        std::sort(ids.begin(), ids.end());
        return;
    }
    const ItemId largest = *std::max_element(ids.begin(), ids.end());
    std::vector<ItemId> buffer(ids.size());
    for (unsigned shift = 0; shift < 32 && (largest >> shift) != 0; shift += DIGIT_BITS) {
        std::array<std::uint32_t, DIGIT_MASK + 2> starts{};
        for (ItemId id : ids) ++starts[((id >> shift) & DIGIT_MASK) + 1];
        for (std::size_t d = 1; d < starts.size(); ++d) starts[d] += starts[d - 1];
        for (ItemId id : ids) buffer[starts[(id >> shift) & DIGIT_MASK]++] = id;
        ids.swap(buffer);
    }
}

}  // namespace quillmarsh

// The containers of CRoaring bitmaps seen one at a time, and blocks of bits
// that hold one container key's values while several bitmaps' containers
// for that key are combined.
#pragma once

#include <roaring/containers/containers.h>
#include <roaring/roaring_array.h>

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bitmap.h"

namespace quillmarsh {

// The bits of one container's 65,536 values.
using ContainerBits = std::array<std::uint64_t, 65536 / 64>;

inline void set_bit(ContainerBits& bits, std::uint32_t value) { bits[value >> 6] |= std::uint64_t(1) << (value & 63); }

inline bool has_bit(const ContainerBits& bits, std::uint32_t value) { return (bits[value >> 6] >> (value & 63)) & 1; }

// Calls f(low) for each value of a container, ascending.
template <typename F>
void for_each_value(const void* container, std::uint8_t typecode, F&& f) {
    if (typecode == ARRAY_CONTAINER_TYPE_CODE) {
        const auto* array = static_cast<const array_container_t*>(container);
        for (std::int32_t i = 0; i < array->cardinality; ++i) f(std::uint32_t(array->array[i]));
    } else if (typecode == BITSET_CONTAINER_TYPE_CODE) {
        const auto* bitset = static_cast<const bitset_container_t*>(container);
        for (std::uint32_t w = 0; w < 65536 / 64; ++w) {
            for (std::uint64_t word = bitset->array[w]; word != 0; word &= word - 1) {
                f(w * 64 + std::uint32_t(__builtin_ctzll(word)));
            }
        }
    } else {
        const auto* run = static_cast<const run_container_t*>(container);
        for (std::int32_t i = 0; i < run->n_runs; ++i) {
            const std::uint32_t start = run->runs[i].value;
            for (std::uint32_t v = start; v <= start + run->runs[i].length; ++v) f(v);
        }
    }
}

// One container of a bitmap, as CRoaring keeps it.
struct ContainerView {
    const void* container = nullptr;
    std::uint8_t typecode = 0;

    // The container at position `at` of a bitmap's table.
    static ContainerView at(const roaring_array_t& table, std::int32_t at) {
        ContainerView view;
        view.typecode = table.typecodes[at];
        view.container = container_unwrap_shared(table.containers[at], &view.typecode);
        return view;
    }

    bool is_bitset() const { return typecode == BITSET_CONTAINER_TYPE_CODE; }
    const std::uint64_t* words() const { return static_cast<const bitset_container_t*>(container)->array; }
    template <typename F>
    void for_each(F&& f) const { for_each_value(container, typecode, std::forward<F>(f)); }

    bool is_run() const { return typecode == RUN_CONTAINER_TYPE_CODE; }
    // Calls f(word, mask) for the words that a run container's runs cover,
    // with the bits of each run in that word: a run of many values is a few
    // word operations, not one per value.
    template <typename F>
    void for_each_word(F&& f) const {
        const auto* run = static_cast<const run_container_t*>(container);
        for (std::int32_t i = 0; i < run->n_runs; ++i) {
            const std::uint32_t first = run->runs[i].value;
            const std::uint32_t last = first + run->runs[i].length;
            for (std::uint32_t w = first / 64; w <= last / 64; ++w) {
                const std::uint32_t low = std::max(first, w * 64) % 64;
                const std::uint32_t high = std::min(last, w * 64 + 63) % 64;
                f(std::size_t(w), (~std::uint64_t(0) >> (63 - high)) & (~std::uint64_t(0) << low));
            }
        }
    }
};

// Ids grouped by container key, a counting sort on their high halves, with
// only their low halves kept, in the order the ids come. Up to a narrow
// answer's worth of them is held without allocating.
class IdsByKey {
public:
    IdsByKey(std::span<const ItemId> ids, std::uint32_t first_key, std::uint32_t keys);

    std::uint32_t first_key() const { return first_key_; }
    std::uint32_t keys() const { return std::uint32_t(starts_.size() - 1); }
    std::span<const std::uint16_t> of(std::uint32_t key) const {
        const std::uint32_t k = key - first_key_;
        return std::span<const std::uint16_t>(lows_).subspan(starts_[k], starts_[k + 1] - starts_[k]);
    }
    // Sorts each key's low halves ascending, repeats kept.
    void sort_each_key();

private:
    std::uint32_t first_key_;
    absl::InlinedVector<std::uint32_t, 65> starts_;
    absl::InlinedVector<std::uint16_t, 512> lows_;
};

// The container that `bitmap` keeps for `key`, if any.
std::optional<ContainerView> container_for(const Bitmap& bitmap, std::uint16_t key);
// The parts' containers for `key`, each asked for as it is found.
void containers_of(std::uint16_t key, std::span<const Bitmap* const> parts, std::vector<ContainerView>& out);

// Sets in `bits` every value of the container.
void add_container_bits(const ContainerView& c, ContainerBits& bits);
// Sets in `marked` the values of the container that `wanted` holds.
void mark_wanted(const ContainerView& c, const ContainerBits& wanted, ContainerBits& marked);

// Starts loading each bitmap and then its container table: the first two
// stages of the chain of blocks that reading a bitmap's container follows.
void prefetch_tables(std::span<const Bitmap* const> bitmaps);
// Starts loading the values of a container; the parts' containers for one
// key are asked for together before any is read.
void prefetch_values(const ContainerView& c);

}  // namespace quillmarsh

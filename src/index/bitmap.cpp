#include "bitmap.h"

#include <roaring/containers/containers.h>

#include <algorithm>
#include <array>

namespace quillmarsh {

// The exact count visits every container, each its own allocation, so for an
// ordering decision only the first is asked and taken as typical. Zero only
// when the bitmap is empty.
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

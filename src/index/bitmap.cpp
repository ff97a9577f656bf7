#include "bitmap.h"

#include <algorithm>
#include <array>

namespace quillmarsh {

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

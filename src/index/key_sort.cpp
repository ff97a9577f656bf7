#include "key_sort.h"

#include "large_array.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace quillmarsh {
namespace {

// A bulk build hands over a million keys of which a comparison sort makes
// about twenty passes' worth of unpredictable branches. The keys of one
// attribute share most of their bits: an id takes 20 of its 32 in an index
// of a million objects, a small int value a few of its 64, and the keys of a
// batch usually arrive in id order (the ids grow as objects are made), which
// a stable sort on the value's bits alone keeps. So only the bits that differ
// are sorted on, a digit at a time, lowest first.
constexpr unsigned DIGIT_BITS = 11;
constexpr std::size_t RADIX = std::size_t(1) << DIGIT_BITS;
constexpr std::size_t MOST_DIGITS = 128 / DIGIT_BITS;
// Below this many keys the comparison sort wins (bench/native_bench.cpp,
// BM_SortEntryKeys: 4,096 keys took 18-96 us against 22 us, 8,192 took
// 84-204 us against 264-287 us). Above it the radix sort wins even over all
// 96 bits a key can use: a million keys with shuffled ids and random float
// values (eight passes) sorted in 43 ms against 57 ms.
constexpr std::size_t RADIX_FROM = 8192;
constexpr SortKey ID_BITS = 0xFFFFFFFFu;  // the low 32 bits of an entry key

std::uint32_t digit_at(SortKey key, unsigned shift) { return std::uint32_t(key >> shift) & (RADIX - 1); }

// The bits a sort must order on: those not alike in every key, less the id's
// when the keys come in id order already.
SortKey bits_to_sort(const std::vector<SortKey>& keys) {
    SortKey any = 0;
    SortKey every = ~SortKey(0);
    bool ids_ascending = true;
    std::uint32_t previous_id = 0;
    for (SortKey key : keys) {
        any |= key;
        every &= key;
        const auto id = static_cast<std::uint32_t>(key);
        ids_ascending = ids_ascending && id >= previous_id;
        previous_id = id;
    }
    SortKey differing = any ^ every;
    return ids_ascending ? differing & ~ID_BITS : differing;
}

}  // namespace

void sort_entry_keys(std::vector<SortKey>& keys) {
    if (keys.size() < RADIX_FROM) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    const SortKey differing = bits_to_sort(keys);
    std::array<unsigned, MOST_DIGITS + 1> shifts;
    std::size_t passes = 0;
    for (unsigned bit = 0; bit < 128;) {
        if (((differing >> bit) & 1) == 0) {
            ++bit;
            continue;
        }
        shifts[passes++] = bit;
        bit += DIGIT_BITS;
    }
    if (passes == 0) return;
    // Every pass's digit counts from one read of the keys.
    std::vector<std::uint32_t> starts(passes * RADIX);
    for (SortKey key : keys) {
        for (std::size_t p = 0; p < passes; ++p) ++starts[p * RADIX + digit_at(key, shifts[p])];
    }
    // Mapped on its own and unmapped after. From the heap, a block this large
    // is not given back when freed and stays in the process's RSS: an index
    // of a million objects took 13 more bytes per object.
    std::vector<SortKey, LargeArrayAllocator<SortKey>> buffer(keys.size());
    SortKey* from = keys.data();
    SortKey* to = buffer.data();
    for (std::size_t p = 0; p < passes; ++p) {
        std::uint32_t* start = &starts[p * RADIX];
        std::uint32_t total = 0;
        for (std::size_t d = 0; d < RADIX; ++d) total += std::exchange(start[d], total);
        for (std::size_t i = 0; i < keys.size(); ++i) to[start[digit_at(from[i], shifts[p])]++] = from[i];
        std::swap(from, to);
    }
    if (from != keys.data()) std::copy(buffer.begin(), buffer.end(), keys.begin());
}

}  // namespace quillmarsh

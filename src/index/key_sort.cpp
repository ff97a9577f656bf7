#include "key_sort.h"

#include "large_array.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

namespace quillmarsh {
namespace {

// A bulk build hands over a million keys of which a comparison sort makes
// about twenty passes' worth of unpredictable branches. The keys of one
// attribute share most of their bits: an id takes 20 of its 32 in an index
// of a million objects, a small int value a few of its 64, and the keys of a
// batch usually arrive in id order (the ids grow as objects are made), which
// a stable sort on the value's bits alone keeps. So only the bits that differ
// are sorted on, a digit at a time, lowest first.
//
// Long vectors take 11-bit digits; short ones 8-bit digits, whose counts
// (256 a pass, not 2,048) cost little next to a few hundred keys. A short
// vector sorts by comparison only when its keys differ in so many bits that
// the passes would cost more than the comparisons' mispredicted branches
// (bench/native_bench.cpp, BM_SortEntryKeys: 250 keys of random values and
// scattered ids took 2.7 us against 5.9 us, and 4,096 took 37 against 141).
constexpr unsigned LONG_DIGIT_BITS = 11;
constexpr unsigned SHORT_DIGIT_BITS = 8;
// From this many keys on the digits have 11 bits. Below it their 2,048
// counts a pass cost too much (BM_SortEntryKeys, before the 8-bit digits:
// 4,096 keys took 18-96 us against 22 us by comparison, 8,192 took 84-204 us
// against 264-287 us). Above it they win even over all 96 bits a key can
// use: a million keys with shuffled ids and random float values (eight
// passes) sorted in 43 ms against 57 ms.
constexpr std::size_t LONG_FROM = 8192;
// Below this many keys a comparison sort is cheap whatever the bits.
constexpr std::size_t SHORT_FROM = 64;
constexpr SortKey ID_BITS = 0xFFFFFFFFu;  // the low 32 bits of an entry key

template <unsigned DigitBits>
std::uint32_t digit_at(SortKey key, unsigned shift) {
    return std::uint32_t(key >> shift) & ((std::uint32_t(1) << DigitBits) - 1);
}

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

// The lowest bit of each digit that covers some of the differing bits.
struct DigitShifts {
    std::array<unsigned, 128 / SHORT_DIGIT_BITS> at;
    std::size_t count = 0;
};

template <unsigned DigitBits>
DigitShifts digit_shifts(SortKey differing) {
    DigitShifts shifts;
    for (unsigned bit = 0; bit < 128;) {
        if (((differing >> bit) & 1) == 0) {
            ++bit;
            continue;
        }
        shifts.at[shifts.count++] = bit;
        bit += DigitBits;
    }
    return shifts;
}

// A stable pass per digit, lowest first, between `keys` and `buffer` (of
// the same size); every pass's digit counts come from one read of the keys.
template <unsigned DigitBits, typename Buffer>
void radix_sort(std::vector<SortKey>& keys, const DigitShifts& shifts, Buffer& buffer) {
    constexpr std::size_t RADIX = std::size_t(1) << DigitBits;
    std::vector<std::uint32_t> starts(shifts.count * RADIX);
    for (SortKey key : keys) {
        for (std::size_t p = 0; p < shifts.count; ++p) ++starts[p * RADIX + digit_at<DigitBits>(key, shifts.at[p])];
    }
    SortKey* from = keys.data();
    SortKey* to = buffer.data();
    for (std::size_t p = 0; p < shifts.count; ++p) {
        std::uint32_t* start = &starts[p * RADIX];
        std::uint32_t total = 0;
        for (std::size_t d = 0; d < RADIX; ++d) total += std::exchange(start[d], total);
        for (std::size_t i = 0; i < keys.size(); ++i) to[start[digit_at<DigitBits>(from[i], shifts.at[p])]++] = from[i];
        std::swap(from, to);
    }
    if (from != keys.data()) std::copy(buffer.begin(), buffer.end(), keys.begin());
}

// A pass reads and writes each key once and sums the digit counts; a
// comparison sort makes about log2(n) comparisons per key, half of them
// mispredicted on random keys. Fitted to the measurements: 250 keys broke
// even at about twelve passes, 64 keys at five.
bool passes_beat_comparisons(std::size_t keys, std::size_t passes) {
    const std::size_t comparisons = keys * std::size_t(std::bit_width(keys));
    return passes * (2 * keys + (std::size_t(1) << SHORT_DIGIT_BITS)) * 2 < comparisons * 9;
}

void sort_short(std::vector<SortKey>& keys) {
    if (keys.size() >= SHORT_FROM) {
        const DigitShifts shifts = digit_shifts<SHORT_DIGIT_BITS>(bits_to_sort(keys));
        if (shifts.count == 0) return;
        if (passes_beat_comparisons(keys.size(), shifts.count)) {
            std::vector<SortKey> buffer(keys.size());
            radix_sort<SHORT_DIGIT_BITS>(keys, shifts, buffer);
            return;
        }
    }
    std::sort(keys.begin(), keys.end());
}

}  // namespace

void sort_entry_keys(std::vector<SortKey>& keys) {
    if (keys.size() < LONG_FROM) {
        sort_short(keys);
        return;
    }
    const DigitShifts shifts = digit_shifts<LONG_DIGIT_BITS>(bits_to_sort(keys));
    if (shifts.count == 0) return;
    // Mapped on its own and unmapped after. From the heap, a block this large
    // is not given back when freed and stays in the process's RSS: an index
    // of a million objects took 13 more bytes per object.
    std::vector<SortKey, LargeArrayAllocator<SortKey>> buffer(keys.size());
    radix_sort<LONG_DIGIT_BITS>(keys, shifts, buffer);
}

}  // namespace quillmarsh

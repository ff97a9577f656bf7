#include "container_bits.h"

#include "prefetch.h"

#include <array>
#include <numeric>

namespace quillmarsh {

namespace {

// Groups up to this size are ranked; larger ones insertion-sorted.
constexpr std::size_t RANKED_UP_TO = 32;
// Groups up to this size are ranked against this many places (see rank_group).
constexpr std::size_t FIXED_WIDTH = 8;

// Ranking sorts a small group without a branch on the data, where insertion
// sorting scattered ids mispredicts about once per value: each value goes to
// the place given by how many (value, position) pairs sort before its own.
// The pairs are unique, so the places are a permutation. A group of at most
// FIXED_WIDTH values (`fixed`) is compared with all FIXED_WIDTH places, the
// unused ones holding a pair above every real one: an inner loop of a varying
// count of a few steps mispredicted its exit once per value. Wider groups
// measured no faster that way.
template <bool fixed>
void rank_group(std::uint16_t* out, std::size_t count) {
    const std::size_t width = fixed ? FIXED_WIDTH : count;
    std::array<std::uint32_t, RANKED_UP_TO> paired;
    for (std::size_t i = 0; i < width; ++i) {
        paired[i] = i < count ? (std::uint32_t(out[i]) << 16) | std::uint32_t(i) : 0xFFFF'FFFFu;
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t rank = 0;
        for (std::size_t j = 0; j < width; ++j) rank += paired[j] < paired[i];
        out[rank] = std::uint16_t(paired[i] >> 16);
    }
}

// Sorts one key's low halves in place, repeats kept.
void sort_group(std::span<std::uint16_t> group) {
    const std::size_t count = group.size();
    std::uint16_t* out = group.data();
    if (count <= FIXED_WIDTH) return rank_group<true>(out, count);
    if (count <= RANKED_UP_TO) return rank_group<false>(out, count);
    for (std::uint16_t* at = out + 1; at < out + count; ++at) {
        const std::uint16_t value = *at;
        std::uint16_t* hole = at;
        for (; hole > out && hole[-1] > value; --hole) *hole = hole[-1];
        *hole = value;
    }
}

// Whole blocks of words. The module is built for any x86-64; these loops
// are compiled for AVX2 too and take that form where the processor has it.
// (Chosen at the call, not through an ifunc: a resolver runs before the
// sanitizers' runtimes start.)
[[gnu::always_inline]] inline void or_words_loop(std::uint64_t* out, const std::uint64_t* in) {
    for (std::size_t w = 0; w < 65536 / 64; ++w) out[w] |= in[w];
}

[[gnu::always_inline]] inline void or_and_words_loop(std::uint64_t* out, const std::uint64_t* a,
                                                      const std::uint64_t* b) {
    for (std::size_t w = 0; w < 65536 / 64; ++w) out[w] |= a[w] & b[w];
}

[[gnu::target("avx2")]] void or_words_avx2(std::uint64_t* out, const std::uint64_t* in) { or_words_loop(out, in); }

[[gnu::target("avx2")]] void or_and_words_avx2(std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* b) {
    or_and_words_loop(out, a, b);
}

bool has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

void or_words(std::uint64_t* out, const std::uint64_t* in) {
    if (has_avx2()) {
        or_words_avx2(out, in);
    } else {
        or_words_loop(out, in);
    }
}

void or_and_words(std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* b) {
    if (has_avx2()) {
        or_and_words_avx2(out, a, b);
    } else {
        or_and_words_loop(out, a, b);
    }
}

}  // namespace

std::optional<ContainerView> container_for(const Bitmap& bitmap, std::uint16_t key) {
    const roaring_array_t& table = bitmap.raw()->high_low_container;
    const std::int32_t at = ra_get_index(&table, key);
    if (at < 0) return std::nullopt;
    return ContainerView::at(table, at);
}

void add_container_bits(const ContainerView& c, ContainerBits& bits) {
    if (c.is_bitset()) {
        or_words(bits.data(), c.words());
    } else if (c.is_run()) {
        c.for_each_word([&](std::size_t w, std::uint64_t mask) { bits[w] |= mask; });
    } else {
        c.for_each([&](std::uint32_t v) { set_bit(bits, v); });
    }
}

// Testing a bit is one load where setting it is a load and a store, so
// sparse wanted values are matched this way against parts much larger than
// they are.
void mark_wanted(const ContainerView& c, const ContainerBits& wanted, ContainerBits& marked) {
    if (c.is_bitset()) {
        or_and_words(marked.data(), c.words(), wanted.data());
    } else if (c.is_run()) {
        c.for_each_word([&](std::size_t w, std::uint64_t mask) { marked[w] |= mask & wanted[w]; });
    } else {
        c.for_each([&](std::uint32_t v) {
            if (has_bit(wanted, v)) set_bit(marked, v);
        });
    }
}

void containers_of(std::uint16_t key, std::span<const Bitmap* const> parts, std::vector<ContainerView>& out) {
    out.clear();
    for (const Bitmap* part : parts) {
        if (auto c = container_for(*part, key)) {
            __builtin_prefetch(c->container);
            out.push_back(*c);
        }
    }
}

void prefetch_values(const ContainerView& c) {
    if (c.typecode == ARRAY_CONTAINER_TYPE_CODE) {
        const auto* array = static_cast<const array_container_t*>(c.container);
        prefetch_range(array->array, std::size_t(array->cardinality) * sizeof(std::uint16_t));
    } else if (c.is_bitset()) {
        prefetch_range(c.words(), sizeof(ContainerBits));
    } else {
        const auto* run = static_cast<const run_container_t*>(c.container);
        prefetch_range(run->runs, std::size_t(run->n_runs) * sizeof(rle16_t));
    }
}

void prefetch_tables(std::span<const Bitmap* const> bitmaps) {
    for (const Bitmap* bitmap : bitmaps) __builtin_prefetch(bitmap->raw());
    for (const Bitmap* bitmap : bitmaps) {
        const roaring_array_t& table = bitmap->raw()->high_low_container;
        __builtin_prefetch(table.keys);
        __builtin_prefetch(table.containers);
        __builtin_prefetch(table.typecodes);
    }
}

IdsByKey::IdsByKey(std::span<const ItemId> ids, std::uint32_t first_key, std::uint32_t keys)
    : first_key_(first_key), starts_(std::size_t(keys) + 1), lows_(ids.size()) {
    // Through plain pointers: the inline vectors' accessors test where their storage is at each step.
    std::uint32_t* starts = starts_.data();
    for (ItemId id : ids) ++starts[(id >> 16) - first_key + 1];
    std::partial_sum(starts, starts + keys + 1, starts);
    absl::InlinedVector<std::uint32_t, 65> next_storage(starts, starts + keys);
    std::uint32_t* next = next_storage.data();
    std::uint16_t* lows = lows_.data();
    for (ItemId id : ids) lows[next[(id >> 16) - first_key]++] = std::uint16_t(id);
}

void IdsByKey::sort_each_key() {
    const std::uint32_t* starts = starts_.data();
    for (std::size_t k = 0; k + 1 < starts_.size(); ++k) {
        sort_group(std::span<std::uint16_t>(lows_.data() + starts[k], starts[k + 1] - starts[k]));
    }
}

}  // namespace quillmarsh

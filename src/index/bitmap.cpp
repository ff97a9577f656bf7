#include "bitmap.h"

#include "container_bits.h"
#include "prefetch.h"

#include <roaring/bitset_util.h>
#include <roaring/containers/containers.h>
#include <roaring/roaring_array.h>

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <array>
#include <optional>

namespace quillmarsh {

namespace {

// Values of a container array searched around where an evenly spread value
// would sit: ids in a container mostly are spread so.
constexpr std::int32_t HALF_WINDOW = 48;

std::int32_t even_spread_position(std::uint16_t x, std::int32_t n) {
    return std::int32_t((std::uint32_t(x) * std::uint32_t(n)) >> 16);
}

// Whether the sorted values v[0, n) hold x. The search reads the window
// around x's even-spread position, one or two cache lines, and only when x
// lies outside it the whole array. The steps select without branching: on
// scattered ids each comparison would be a coin toss for the predictor.
bool sorted_holds(const std::uint16_t* v, std::int32_t n, std::uint16_t x) {
    if (n == 0) return false;
    const std::int32_t guess = even_spread_position(x, n);
    std::int32_t lo = std::max(guess - HALF_WINDOW, 0);
    std::int32_t end = std::min(guess + HALF_WINDOW, n);
    if (v[lo] > x || v[end - 1] < x) {
        lo = 0;
        end = n;
    }
    const std::uint16_t* base = v + lo;
    std::int32_t len = end - lo;
    while (len > 1) {  // base: the last value not above x, or the first value
        const std::int32_t half = len / 2;
        base = base[half] <= x ? base + half : base;
        len -= half;
    }
    return *base == x;
}

// Starts loading the window sorted_holds reads first for x.
void prefetch_window_of(const array_container_t* array, std::uint16_t x) {
    // Addresses, not pointers: the lines next to a window's middle may lie outside the array.
    const auto at = reinterpret_cast<std::uintptr_t>(array->array + even_spread_position(x, array->cardinality));
    constexpr std::uintptr_t QUARTER = HALF_WINDOW / 2 * sizeof(std::uint16_t);
    for (std::uintptr_t line : {at - QUARTER, at, at + QUARTER}) __builtin_prefetch(reinterpret_cast<const void*>(line));
}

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
            std::uint8_t typecode = containers.typecodes[i];
            const void* container = container_unwrap_shared(containers.containers[i], &typecode);
            entries_[containers.keys[i] - first_key_] = Entry{container, typecode};
            has_arrays_ = has_arrays_ || typecode == ARRAY_CONTAINER_TYPE_CODE;
        }
    }
    // Whether any container is an array, whose searches gain from prefetching.
    bool has_arrays() const { return has_arrays_; }
    bool contains(ItemId id) const { return fallback_ != nullptr ? fallback_->contains(id) : in_table(id); }
    bool uses_table() const { return fallback_ == nullptr; }
    bool in_table(ItemId id) const {
        const std::size_t slot = std::size_t(id >> 16) - first_key_;  // wraps past the end below the first key
        if (slot >= entries_.size() || entries_[slot].container == nullptr) return false;
        const Entry& entry = entries_[slot];
        if (entry.typecode == ARRAY_CONTAINER_TYPE_CODE) {
            const auto* array = static_cast<const array_container_t*>(entry.container);
            return sorted_holds(array->array, array->cardinality, std::uint16_t(id));
        }
        return container_contains(entry.container, std::uint16_t(id), entry.typecode);
    }
    // Starts loading the window in_table(id) searches first, when id falls
    // in an array container (table only). A bitset's probe reads one word,
    // and asking for it ahead measured no faster.
    void prefetch(ItemId id) const {
        const std::size_t slot = std::size_t(id >> 16) - first_key_;
        if (slot >= entries_.size() || entries_[slot].typecode != ARRAY_CONTAINER_TYPE_CODE) return;
        prefetch_window_of(static_cast<const array_container_t*>(entries_[slot].container), std::uint16_t(id));
    }

private:
    struct Entry {
        const void* container = nullptr;
        std::uint8_t typecode = 0;
    };
    const Bitmap* fallback_ = nullptr;
    bool has_arrays_ = false;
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
    if (!membership.uses_table()) return keep_where(ids, [&](ItemId id) { return contains(id); });
    // A chunk's first lines are all asked for before any is read, so that
    // the misses of scattered ids overlap.
    constexpr std::size_t CHUNK = 64;
    std::size_t kept = 0;
    for (std::size_t start = 0; start < ids.size(); start += CHUNK) {
        std::span<ItemId> chunk = ids.subspan(start, std::min(CHUNK, ids.size() - start));
        if (membership.has_arrays()) {
            for (ItemId id : chunk) membership.prefetch(id);
        }
        const std::size_t held = keep_where(chunk, [&](ItemId id) { return membership.in_table(id); });
        if (kept != start) {  // close the gap the ids dropped so far left
            std::copy(chunk.begin(), chunk.begin() + std::ptrdiff_t(held), ids.begin() + std::ptrdiff_t(kept));
        }
        kept += held;
    }
    return kept;
}

std::size_t Bitmap::keep_held_by_any(std::span<ItemId> ids, std::span<const Bitmap* const> holders) {
    std::vector<Membership> memberships;
    memberships.reserve(holders.size());
    for (const Bitmap* holder : holders) memberships.emplace_back(*holder);
    return keep_where(ids, [&](ItemId id) {
        return std::any_of(memberships.begin(), memberships.end(), [&](const Membership& m) { return m.contains(id); });
    });
}

namespace {

// Turns the array container at `index` into a bitset when it holds enough
// ids. Either form holds the same ids, so when memory runs short the
// container simply stays as it is.
void to_bitset_if_dense(roaring_array_t& containers, std::int32_t index) {
    if (containers.typecodes[index] != ARRAY_CONTAINER_TYPE_CODE) return;
    auto* array = static_cast<array_container_t*>(containers.containers[index]);
    if (array->cardinality < Bitmap::BITSET_FROM) return;
    bitset_container_t* bitset = bitset_container_from_array(array);
    if (bitset == nullptr) return;
    ra_set_container_at_index(&containers, index, bitset, BITSET_CONTAINER_TYPE_CODE);
    array_container_free(array);
}

}  // namespace

void Bitmap::add_keeping_bitsets(ItemId id) {
    roaring_bitmap_add(raw_, id);
    roaring_array_t& containers = raw_->high_low_container;
    to_bitset_if_dense(containers, ra_get_index(&containers, std::uint16_t(id >> 16)));
}

bool Bitmap::remove_keeping_bitsets(ItemId id) {
    roaring_array_t& containers = raw_->high_low_container;
    const std::int32_t index = ra_get_index(&containers, std::uint16_t(id >> 16));
    if (index < 0) return false;
    // CRoaring would turn a bitset of up to 4,096 ids back into an array.
    if (containers.typecodes[index] != BITSET_CONTAINER_TYPE_CODE) return roaring_bitmap_remove_checked(raw_, id);
    auto* bitset = static_cast<bitset_container_t*>(containers.containers[index]);
    if (!bitset_container_remove(bitset, std::uint16_t(id))) return false;
    if (bitset->cardinality >= ARRAY_BELOW) return true;
    array_container_t* array = array_container_from_bitset(bitset);
    if (array == nullptr) return true;  // stays a bitset, which holds the same ids
    ra_set_container_at_index(&containers, index, array, ARRAY_CONTAINER_TYPE_CODE);
    bitset_container_free(bitset);
    return true;
}

void Bitmap::keep_bitsets() {
    roaring_array_t& containers = raw_->high_low_container;
    for (std::int32_t i = 0; i < containers.size; ++i) to_bitset_if_dense(containers, i);
}

IdList Bitmap::to_id_list() const {
    prefetch_containers();
    IdList out(cardinality());
    if (!out.empty()) roaring_bitmap_to_uint32_array(raw_, out.data());
    return out;
}

namespace {

// Collects ids into a block and hands each full block on.
class BlockSink {
public:
    explicit BlockSink(absl::FunctionRef<void(std::span<const ItemId>)> f) : f_(f) {}
    // Room for `count` more ids, handing the block on first when it lacks it.
    ItemId* reserve(std::size_t count) {
        if (used_ + count > block_.size()) flush();
        return block_.data() + used_;
    }
    void commit(std::size_t count) { used_ += count; }
    void flush() {
        if (used_ != 0) f_(std::span<const ItemId>(block_.data(), used_));
        used_ = 0;
    }

private:
    absl::FunctionRef<void(std::span<const ItemId>)> f_;
    std::array<ItemId, Bitmap::BLOCK> block_;
    std::size_t used_ = 0;
};

// A bitset is read 4,096 bits at a time, an array 4,096 values at a time,
// and a run container one run (or its part that fits) at a time.
constexpr std::size_t PIECE = 4096;
static_assert(PIECE <= Bitmap::BLOCK);

void bitset_to_blocks(const bitset_container_t& bitset, std::uint32_t base, BlockSink& sink) {
    constexpr std::size_t WORDS = PIECE / 64;
    for (std::size_t word = 0; word < BITSET_CONTAINER_SIZE_IN_WORDS; word += WORDS) {
        ItemId* out = sink.reserve(PIECE);
        sink.commit(bitset_extract_setbits(bitset.array + word, WORDS, out, base + std::uint32_t(word * 64)));
    }
}

void array_to_blocks(const array_container_t& array, std::uint32_t base, BlockSink& sink) {
    for (std::int32_t start = 0; start < array.cardinality; start += std::int32_t(PIECE)) {
        const std::size_t count = std::min(PIECE, std::size_t(array.cardinality - start));
        ItemId* out = sink.reserve(count);
        for (std::size_t k = 0; k < count; ++k) out[k] = base | array.array[std::size_t(start) + k];
        sink.commit(count);
    }
}

void runs_to_blocks(const run_container_t& runs, std::uint32_t base, BlockSink& sink) {
    for (std::int32_t r = 0; r < runs.n_runs; ++r) {
        std::uint32_t value = base | runs.runs[r].value;
        std::size_t left = std::size_t(runs.runs[r].length) + 1;
        while (left != 0) {
            const std::size_t count = std::min(PIECE, left);
            ItemId* out = sink.reserve(count);
            for (std::size_t k = 0; k < count; ++k) out[k] = value++;
            sink.commit(count);
            left -= count;
        }
    }
}

}  // namespace

void Bitmap::for_each_block(absl::FunctionRef<void(std::span<const ItemId>)> f) const {
    BlockSink sink(f);
    const roaring_array_t& containers = raw_->high_low_container;
    for (std::int32_t i = 0; i < containers.size; ++i) {
        std::uint8_t typecode = containers.typecodes[i];
        const void* container = container_unwrap_shared(containers.containers[i], &typecode);
        const std::uint32_t base = std::uint32_t(containers.keys[i]) << 16;
        switch (typecode) {
            case BITSET_CONTAINER_TYPE_CODE:
                bitset_to_blocks(*static_cast<const bitset_container_t*>(container), base, sink);
                break;
            case ARRAY_CONTAINER_TYPE_CODE:
                array_to_blocks(*static_cast<const array_container_t*>(container), base, sink);
                break;
            default: runs_to_blocks(*static_cast<const run_container_t*>(container), base, sink); break;
        }
    }
    sink.flush();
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

namespace {

// Below this many ids a list counts as short: it is dealt out by container
// key rather than radix-sorted whole.
constexpr std::size_t SHORT_IDS = 512;
// Short lists spanning more keys than this are left to std::sort.
constexpr std::size_t MOST_SHORT_KEYS = 64;
// Fewer ids than this std::sort insertion-sorts at once, faster than dealing them.
constexpr std::size_t DEALT_FROM = 24;

// Makes `grouped` the ids grouped by key with each key's low halves sorted,
// or leaves it empty when they span more keys than MOST_SHORT_KEYS. Short
// lists (a narrow range's ids, which come in value order) usually fall in a
// few containers of 65,536 ids, a few ids to each. The groups are made in
// the caller's place: held inline, they take over a kilobyte, which a
// returned value would copy.
void group_short_ids(std::span<const ItemId> ids, std::optional<IdsByKey>& grouped) {
    const IdBounds bounds = id_bounds(ids);
    const std::uint32_t first_key = bounds.smallest >> 16;
    const std::uint32_t keys = (bounds.largest >> 16) - first_key + 1;
    if (keys > MOST_SHORT_KEYS) return;
    grouped.emplace(ids, first_key, keys);
    grouped->sort_each_key();
}

void sort_short_ids(std::span<ItemId> ids) {
    std::optional<IdsByKey> grouped;
    if (ids.size() >= DEALT_FROM) group_short_ids(ids, grouped);
    if (!grouped) {
        std::sort(ids.begin(), ids.end());
        return;
    }
    ItemId* out = ids.data();
    for (std::uint32_t key = grouped->first_key(); key < grouped->first_key() + grouped->keys(); ++key) {
        for (std::uint16_t low : grouped->of(key)) *out++ = (key << 16) | low;
    }
}

}  // namespace

Bitmap Bitmap::of_ids(std::span<ItemId> ids) {
    Bitmap b;
    // Ids that come in order already (a view's selection, ids gathered in
    // id order) are laid out as they are; others stop the test at the first
    // step down, mostly within a few ids.
    if (!ids.empty() && b.fill_from_ascending(ids.data(), ids.size())) return b;
    std::optional<IdsByKey> grouped;
    if (ids.size() >= DEALT_FROM && ids.size() < SHORT_IDS) group_short_ids(ids, grouped);
    if (!grouped) {
        // In order already but too dense to lay out directly (a batch's ids).
        if (!std::is_sorted(ids.begin(), ids.end())) sort_ids(ids);
        b.add_many(ids.data(), ids.size());
        return b;
    }
    roaring_array_t* table = &b.raw_->high_low_container;
    const std::uint32_t end_key = grouped->first_key() + grouped->keys();
    std::int32_t containers = 0;
    for (std::uint32_t key = grouped->first_key(); key < end_key; ++key) {
        containers += grouped->of(key).empty() ? 0 : 1;
    }
    check(extend_array(table, containers), "failed to allocate a bitmap");
    for (std::uint32_t key = grouped->first_key(); key < end_key; ++key) {
        const std::span<const std::uint16_t> lows = grouped->of(key);
        if (lows.empty()) continue;
        std::int32_t distinct = 1;
        for (std::size_t i = 1; i < lows.size(); ++i) distinct += lows[i] != lows[i - 1] ? 1 : 0;
        array_container_t* array = new_array_container(distinct);
        check(array != nullptr, "failed to allocate a bitmap");
        std::uint16_t* out = array->array;
        *out++ = lows[0];
        for (std::size_t i = 1; i < lows.size(); ++i) {
            if (lows[i] != lows[i - 1]) *out++ = lows[i];
        }
        array->cardinality = distinct;
        ra_append(table, std::uint16_t(key), array, ARRAY_CONTAINER_TYPE_CODE);
    }
    return b;
}

void Bitmap::add_ids(std::span<ItemId> ids) {
    if (is_empty()) {
        *this = of_ids(ids);
        return;
    }
    if (!std::is_sorted(ids.begin(), ids.end())) sort_ids(ids);
    add_many(ids.data(), ids.size());
}

// Long vectors (ids gathered from many small lists) take a radix sort over
// 11-bit digits, skipping the digits above the largest id; it beats
// comparison sorting from about a few hundred ids on.
void sort_ids(std::span<ItemId> ids) {
    constexpr unsigned DIGIT_BITS = 11;
    constexpr std::uint32_t DIGIT_MASK = (1u << DIGIT_BITS) - 1;
    if (ids.size() < 2) return;
    if (ids.size() < SHORT_IDS) {
        sort_short_ids(ids);
        return;
    }
    const ItemId largest = id_bounds(ids).largest;
    std::vector<ItemId> buffer(ids.size());
    std::span<ItemId> from = ids;
    std::span<ItemId> to = buffer;
    for (unsigned shift = 0; shift < 32 && (largest >> shift) != 0; shift += DIGIT_BITS) {
        std::array<std::uint32_t, DIGIT_MASK + 2> starts{};
        for (ItemId id : from) ++starts[((id >> shift) & DIGIT_MASK) + 1];
        for (std::size_t d = 1; d < starts.size(); ++d) starts[d] += starts[d - 1];
        for (ItemId id : from) to[starts[(id >> shift) & DIGIT_MASK]++] = id;
        std::swap(from, to);
    }
    if (from.data() != ids.data()) std::copy(from.begin(), from.end(), ids.begin());
}

void Bitmap::prefetch_for_change(std::span<const Bitmap* const> bitmaps, ItemId id) {
    constexpr std::size_t MOST = 16;
    constexpr std::int32_t WHOLE_ARRAY_UP_TO = 1024;  // values; larger arrays get a window
    const std::size_t count = std::min(bitmaps.size(), MOST);
    prefetch_tables(bitmaps.first(count));
    std::array<std::int32_t, MOST> at;
    for (std::size_t k = 0; k < count; ++k) {
        const roaring_array_t& table = bitmaps[k]->raw_->high_low_container;
        at[k] = ra_get_index(&table, std::uint16_t(id >> 16));
        if (at[k] >= 0) __builtin_prefetch(table.containers[at[k]], 1);
    }
    const auto low = std::uint16_t(id);
    for (std::size_t k = 0; k < count; ++k) {
        if (at[k] < 0) continue;
        const roaring_array_t& table = bitmaps[k]->raw_->high_low_container;
        const void* container = table.containers[at[k]];
        if (table.typecodes[at[k]] == ARRAY_CONTAINER_TYPE_CODE) {
            const auto* array = static_cast<const array_container_t*>(container);
            if (array->cardinality <= WHOLE_ARRAY_UP_TO) {
                if (array->cardinality > 0) prefetch_range(array->array, std::size_t(array->cardinality) * 2);
            } else {
                prefetch_window_of(array, low);
            }
        } else if (table.typecodes[at[k]] == BITSET_CONTAINER_TYPE_CODE) {
            __builtin_prefetch(&static_cast<const bitset_container_t*>(container)->array[low / 64], 1);
        }
    }
}

// Fills an empty bitmap from strictly ascending ids: the container table is
// sized once and each array container allocated at its final size, where
// adding the ids one at a time grows both step by step (a realloc every few
// ids for answers spread thinly over many containers). Returns false, with
// nothing changed, for ids out of order or repeated, or for a container that
// would need the bitset form; the caller then adds them the ordinary way.
bool Bitmap::fill_from_ascending(const ItemId* ids, std::size_t count) {
    std::int32_t containers = 1;
    std::int32_t run = 1;
    for (std::size_t i = 1; i < count; ++i) {
        if (ids[i] <= ids[i - 1]) return false;
        if ((ids[i] >> 16) != (ids[i - 1] >> 16)) {
            ++containers;
            run = 1;
        } else if (++run > DEFAULT_MAX_SIZE) {
            return false;
        }
    }
    roaring_array_t* table = &raw_->high_low_container;
    check(extend_array(table, containers), "failed to allocate a bitmap");
    for (std::size_t start = 0; start < count;) {
        const ItemId key = ids[start] >> 16;
        std::size_t end = start + 1;
        while (end < count && (ids[end] >> 16) == key) ++end;
        array_container_t* array = new_array_container(std::int32_t(end - start));
        check(array != nullptr, "failed to allocate a bitmap");
        for (std::size_t i = start; i < end; ++i) array->array[i - start] = std::uint16_t(ids[i]);
        array->cardinality = std::int32_t(end - start);
        ra_append(table, std::uint16_t(key), array, ARRAY_CONTAINER_TYPE_CODE);
        start = end;
    }
    return true;
}

}  // namespace quillmarsh

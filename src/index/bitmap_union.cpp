// Unions of many bitmaps, and the candidates that a union of some bitmaps
// holds, built one container key at a time.
#include "bitmap.h"

#include "container_bits.h"

#include <roaring/roaring_array.h>

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <vector>

namespace quillmarsh {

// CRoaring's many-way union turns every container that two parts share into
// a bitset, whatever its size, and at the end counts each bitset and turns the
// sparse ones back into arrays: 8 KB and two passes over it per container of
// the result. That pays off for large unions. Parts whose union stays sparse,
// such as a few children of a tree node, are united pairwise instead, merging
// their arrays directly (merge_by_key): each merge copies about half of all
// the ids, so pairwise wins while parts times half the ids stay below two
// passes over 1,024 words for each container of the result.
Bitmap Bitmap::union_of(std::span<const Bitmap* const> parts) {
    constexpr std::uint64_t BITSET_PASSES = 2 * 1024;
    if (parts.empty()) return Bitmap();
    std::uint64_t ids = 0;
    std::uint64_t containers = 0;
    for (const Bitmap* p : parts) {
        ids += p->cardinality();
        containers = std::max(containers, std::uint64_t(p->raw_->high_low_container.size));
    }
    if (parts.size() == 1) return parts[0]->copy();
    if (ids * parts.size() / 2 <= BITSET_PASSES * containers + ids) return merge_by_key(parts);
    std::vector<const roaring_bitmap_t*> raws;
    raws.reserve(parts.size());
    for (const Bitmap* p : parts) raws.push_back(p->raw_);
    return Bitmap(roaring_bitmap_or_many(raws.size(), raws.data()));
}

namespace {

// The candidates found in some part of `include` and in no part of
// `exclude`, one container key at a time. A range's parts are the bitmaps of
// many tree children, each a chain of blocks (the bitmap, its tables, its
// container, the values); the chains are walked side by side, a stage at a
// time, so that their misses overlap.
class KeySelection {
public:
    KeySelection(std::span<const Bitmap* const> include, std::span<const Bitmap* const> exclude)
        : include_(include), exclude_(exclude) {
        prefetch_tables(include_);
        prefetch_tables(exclude_);
    }

    // Appends to `kept` the selected candidates of the container key `key`.
    void select(std::uint16_t key, const ContainerView& candidates, std::vector<ItemId>& kept) {
        containers_of(key, include_, included_);
        if (included_.empty()) return;
        containers_of(key, exclude_, excluded_);
        for (const ContainerView& c : included_) prefetch_values(c);
        for (const ContainerView& c : excluded_) prefetch_values(c);
        const ItemId high = ItemId(key) << 16;
        if (candidates.is_bitset()) {
            select_dense(high, candidates.words(), kept);
        } else {
            select_sparse(high, candidates, kept);
        }
    }

private:
    // Dense candidates: the parts' values are set in a block of bits and
    // the candidates matched against it a word at a time.
    void select_dense(ItemId high, const std::uint64_t* words, std::vector<ItemId>& kept) {
        set_values_of(included_, *inside_);
        set_values_of(excluded_, *outside_);
        for (std::uint32_t w = 0; w < 65536 / 64; ++w) {
            for (std::uint64_t word = words[w] & (*inside_)[w] & ~(*outside_)[w]; word != 0; word &= word - 1) {
                kept.push_back(high | (w * 64 + std::uint32_t(__builtin_ctzll(word))));
            }
        }
        inside_->fill(0);
        outside_->fill(0);
    }

    // Sparse candidates: each part value is tested against the candidates'
    // bits, and only the few that match are set. Every bit set then lies in
    // a word of some candidate, so clearing those words afterwards leaves
    // the blocks empty for the next key without clearing 24 KB. Each
    // candidate is written and kept or not by arithmetic: in a wide range
    // about every other one is, which no branch predicts.
    void select_sparse(ItemId high, const ContainerView& candidates, std::vector<ItemId>& kept) {
        std::size_t count = 0;
        candidates.for_each([&](std::uint32_t v) {
            set_bit(*wanted_, v);
            ++count;
        });
        mark_wanted_of(included_, *inside_);
        mark_wanted_of(excluded_, *outside_);
        std::size_t end = kept.size();
        kept.resize(end + count);
        candidates.for_each([&](std::uint32_t v) {
            kept[end] = high | v;
            end += std::size_t(has_bit(*inside_, v) & !has_bit(*outside_, v));
        });
        kept.resize(end);
        candidates.for_each([&](std::uint32_t v) {
            (*wanted_)[v >> 6] = 0;
            (*inside_)[v >> 6] = 0;
            (*outside_)[v >> 6] = 0;
        });
    }

    static void set_values_of(const std::vector<ContainerView>& containers, ContainerBits& bits) {
        for (const ContainerView& c : containers) add_container_bits(c, bits);
    }

    void mark_wanted_of(const std::vector<ContainerView>& containers, ContainerBits& bits) const {
        for (const ContainerView& c : containers) mark_wanted(c, *wanted_, bits);
    }

    std::span<const Bitmap* const> include_;
    std::span<const Bitmap* const> exclude_;
    std::vector<ContainerView> included_;
    std::vector<ContainerView> excluded_;
    // Blocks of bits for one key, all clear between keys.
    std::unique_ptr<ContainerBits> wanted_ = std::make_unique<ContainerBits>();
    std::unique_ptr<ContainerBits> inside_ = std::make_unique<ContainerBits>();
    std::unique_ptr<ContainerBits> outside_ = std::make_unique<ContainerBits>();
};

}  // namespace

// CRoaring's union of many parts turns each container into a bitset, counts
// it and turns the sparse ones back into arrays before the candidates can be
// tested against it. Only the candidates' bits are wanted, so each container
// key of the candidates is done alone, in reused blocks of bits.
Bitmap Bitmap::select(const Bitmap& candidates, std::span<const Bitmap* const> include,
                      std::span<const Bitmap* const> exclude) {
    if (include.empty()) return Bitmap();
    std::vector<ItemId> kept;
    KeySelection selection(include, exclude);
    const roaring_array_t& table = candidates.raw_->high_low_container;
    for (std::int32_t k = 0; k < table.size; ++k) selection.select(table.keys[k], ContainerView::at(table, k), kept);
    Bitmap result;
    result.add_many(kept.data(), kept.size());
    return result;
}

namespace {

std::int32_t count_bits(ContainerBits& bits) {
    bitset_container_t view{0, bits.data()};  // CRoaring's count, which uses the processor's popcount
    return bitset_container_compute_cardinality(&view);
}

// Appends to `table` the container of the values set in `bits` for `key`,
// in the form CRoaring gives a union (an array of up to DEFAULT_MAX_SIZE
// values, else a bitset), and leaves the bits clear.
void append_container(roaring_array_t& table, std::uint16_t key, ContainerBits& bits) {
    const std::int32_t count = count_bits(bits);
    if (count == 0) return;
    if (count > DEFAULT_MAX_SIZE) {
        bitset_container_t* bitset = bitset_container_create();
        check(bitset != nullptr, "failed to allocate a bitmap");
        std::copy(bits.begin(), bits.end(), bitset->array);
        bitset->cardinality = count;
        bits.fill(0);
        ra_append(&table, key, bitset, BITSET_CONTAINER_TYPE_CODE);
        return;
    }
    array_container_t* array = new_array_container(count);
    check(array != nullptr, "failed to allocate a bitmap");
    std::uint16_t* out = array->array;
    for (std::uint32_t w = 0; w < 65536 / 64; ++w) {
        for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
            *out++ = std::uint16_t(w * 64 + std::uint32_t(__builtin_ctzll(word)));
        }
        bits[w] = 0;
    }
    array->cardinality = count;
    ra_append(&table, key, array, ARRAY_CONTAINER_TYPE_CODE);
}

struct KeySpan {
    std::uint32_t first = UINT32_MAX;
    std::uint32_t last = 0;

    void widen(std::uint32_t key) {
        first = std::min(first, key);
        last = std::max(last, key);
    }
    std::uint32_t keys() const { return first > last ? 0 : last - first + 1; }
};

// Merges two ascending runs of distinct values into `out`, a value kept once
// when both hold it. No branch depends on the values: two runs of scattered
// ids interleave at random, and a merge that branched on each comparison
// would mispredict about every other value.
std::size_t merge_distinct(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b, std::uint16_t* out) {
    std::size_t i = 0;
    std::size_t j = 0;
    std::size_t n = 0;
    while (i < a.size() && j < b.size()) {
        const std::uint16_t x = a[i];
        const std::uint16_t y = b[j];
        out[n++] = std::min(x, y);
        i += std::size_t(x <= y);
        j += std::size_t(y <= x);
    }
    n = std::size_t(std::copy(a.begin() + std::ptrdiff_t(i), a.end(), out + n) - out);
    return std::size_t(std::copy(b.begin() + std::ptrdiff_t(j), b.end(), out + n) - out);
}

std::span<const std::uint16_t> values_of(const ContainerView& c) {
    const auto* array = static_cast<const array_container_t*>(c.container);
    return {array->array, std::size_t(array->cardinality)};
}

// The union of one key's containers of a few parts. Arrays whose union fits
// an array are merged into a buffer and copied out at their final size;
// anything else goes through CRoaring's own union, container by container.
class KeyMerge {
public:
    void append(roaring_array_t& table, std::uint16_t key, std::span<const ContainerView> containers) {
        if (fits_an_array(containers)) {
            append_merged(table, key, containers);
            return;
        }
        std::uint8_t type = containers[0].typecode;
        void* united = container_clone(containers[0].container, type);
        check(united != nullptr, "failed to allocate a bitmap");
        for (const ContainerView& c : containers.subspan(1)) {
            std::uint8_t result_type = 0;
            void* next = container_or(united, type, c.container, c.typecode, &result_type);
            container_free(united, type);
            check(next != nullptr, "failed to allocate a bitmap");
            united = next;
            type = result_type;
        }
        ra_append(&table, key, united, type);
    }

private:
    static bool fits_an_array(std::span<const ContainerView> containers) {
        std::size_t values = 0;
        for (const ContainerView& c : containers) {
            if (c.typecode != ARRAY_CONTAINER_TYPE_CODE) return false;
            values += values_of(c).size();
        }
        return values <= std::size_t(DEFAULT_MAX_SIZE);
    }

    void append_merged(roaring_array_t& table, std::uint16_t key, std::span<const ContainerView> containers) {
        std::span<const std::uint16_t> merged = values_of(containers[0]);
        std::size_t target = 0;
        for (const ContainerView& c : containers.subspan(1)) {
            const std::size_t count = merge_distinct(merged, values_of(c), buffers_[target].data());
            merged = std::span<const std::uint16_t>(buffers_[target].data(), count);
            target ^= 1;
        }
        array_container_t* array = new_array_container(std::int32_t(merged.size()));
        check(array != nullptr, "failed to allocate a bitmap");
        std::copy(merged.begin(), merged.end(), array->array);
        array->cardinality = std::int32_t(merged.size());
        ra_append(&table, key, array, ARRAY_CONTAINER_TYPE_CODE);
    }

    std::array<std::array<std::uint16_t, DEFAULT_MAX_SIZE>, 2> buffers_;
};

// A bitmap built container key by container key, in the order of `keys`:
// each key's containers in the parts are found and asked for together
// before `append(table, key, containers)` adds the key's container.
template <typename Append>
Bitmap build_by_key(std::span<const Bitmap* const> parts, std::span<const std::uint16_t> keys, Append&& append) {
    Bitmap result;
    roaring_array_t& table = result.raw()->high_low_container;
    check(extend_array(&table, std::int32_t(keys.size())), "failed to allocate a bitmap");
    prefetch_tables(parts);
    std::vector<ContainerView> containers;
    for (std::uint16_t key : keys) {
        containers_of(key, parts, containers);
        for (const ContainerView& c : containers) prefetch_values(c);
        append(table, key, std::span<const ContainerView>(containers));
    }
    return result;
}

// Below this many ids per container key, where a union's containers
// become bitsets, the ids are sorted whole and the parts united as bitmaps:
// reading a block of bits out into an array costs a step per word, 1,024 a
// key, and a branch on each word that no predictor guesses while the bits
// are thin.
constexpr std::uint64_t MIN_IDS_PER_KEY = DEFAULT_MAX_SIZE;

}  // namespace

// A range's answer is the ids read out of tree leaves, in value order, and
// the bitmaps of the tree children it covers whole. Where the answer is
// dense enough for its containers to be bitsets, each container key is
// built in a block of bits: every loose id's bit set, every part's container
// laid over it, the block copied out once. That skips sorting the ids and
// building containers that the union then throws away. Thinner answers are
// sorted into a bitmap and merged with the parts.
Bitmap Bitmap::union_with_ids(std::span<const Bitmap* const> parts, std::span<ItemId> ids) {
    KeySpan span;
    std::uint64_t total = ids.size();
    for (const Bitmap* part : parts) {
        const roaring_array_t& table = part->raw_->high_low_container;
        if (table.size == 0) continue;
        span.widen(table.keys[0]);
        span.widen(table.keys[table.size - 1]);
        total += part->cardinality();
    }
    // The ids can only widen the parts' span, so it is read from them
    // (a pass over every id) only when the parts' span leaves the ids dense.
    const auto thin = [&] { return total < MIN_IDS_PER_KEY * std::max<std::uint64_t>(span.keys(), 1); };
    if (!thin() && !ids.empty()) {
        const IdBounds bounds = id_bounds(ids);
        span.widen(bounds.smallest >> 16);
        span.widen(bounds.largest >> 16);
    }
    if (thin()) return sort_and_unite(parts, ids);
    const IdsByKey grouped(ids, span.first, span.keys());
    std::vector<std::uint16_t> keys(span.keys());
    std::iota(keys.begin(), keys.end(), std::uint16_t(span.first));
    auto bits = std::make_unique<ContainerBits>();
    auto lay_out = [&](roaring_array_t& table, std::uint16_t key, std::span<const ContainerView> containers) {
        for (std::uint16_t low : grouped.of(key)) set_bit(*bits, low);
        for (const ContainerView& c : containers) add_container_bits(c, *bits);
        append_container(table, key, *bits);
    };
    return build_by_key(parts, keys, lay_out);
}

// The ids sorted into a bitmap of their own, and that united with the parts.
Bitmap Bitmap::sort_and_unite(std::span<const Bitmap* const> parts, std::span<ItemId> ids) {
    Bitmap loose = of_ids(ids);
    if (parts.empty()) return loose;
    std::vector<const Bitmap*> all(parts.begin(), parts.end());
    all.push_back(&loose);
    return union_of(all);
}

// Every container key of the parts, once and in order, merged.
Bitmap Bitmap::merge_by_key(std::span<const Bitmap* const> parts) {
    std::vector<std::uint16_t> keys;
    for (const Bitmap* part : parts) {
        const roaring_array_t& table = part->raw_->high_low_container;
        keys.insert(keys.end(), table.keys, table.keys + table.size);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    auto merge = std::make_unique<KeyMerge>();
    auto merge_key = [&](roaring_array_t& table, std::uint16_t key, std::span<const ContainerView> containers) {
        merge->append(table, key, containers);
    };
    return build_by_key(parts, keys, merge_key);
}

}  // namespace quillmarsh

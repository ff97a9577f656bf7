// Bitmap: membership filtering over every container kind and key layout.
#include <gtest/gtest.h>

#include <roaring/containers/containers.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bitmap.h"

namespace quillmarsh {
namespace {

using Ids = std::vector<ItemId>;

Ids consecutive(ItemId from, ItemId count) {
    Ids out(count);
    for (ItemId k = 0; k < count; ++k) out[k] = from + k;
    return out;
}

Ids concat(std::initializer_list<Ids> parts) {
    Ids out;
    for (const Ids& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Ids probed: around every container of `held` and past both ends.
Ids probes_around(const Ids& held) {
    Ids out = {0, 1, 65535, 65536, 0xFFFFFFFFu, 0xFFFF0000u};
    for (ItemId id : held) {
        out.push_back(id);
        out.push_back(id + 1);
        if (id > 0) out.push_back(id - 1);
        out.push_back(id ^ 0x10000u);  // the same low bits in a neighbouring container
    }
    return out;
}

Ids brute_force(const Ids& probes, const std::vector<const Bitmap*>& holders) {
    Ids out;
    for (ItemId id : probes) {
        if (std::any_of(holders.begin(), holders.end(), [&](const Bitmap* b) { return b->contains(id); })) {
            out.push_back(id);
        }
    }
    return out;
}

struct Layout {
    const char* name;
    Ids ids;
    bool runs;  // optimised into run containers
};

class BitmapKeepHeld : public testing::TestWithParam<Layout> {};

TEST_P(BitmapKeepHeld, KeepsExactlyTheHeldIdsInOrder) {
    const Layout& layout = GetParam();
    Bitmap held = Bitmap::of(layout.ids);
    if (layout.runs) roaring_bitmap_run_optimize(held.raw());
    Ids probes = probes_around(layout.ids);
    const Ids expected = brute_force(probes, {&held});

    Ids kept = probes;
    kept.resize(held.keep_held(kept));
    EXPECT_EQ(kept, expected);

    // With a second, disjoint holder: kept when either holds the id.
    Bitmap other = Bitmap::of({3, 70000, 0xFFFFFFFFu});
    Ids either = probes;
    const Bitmap* holders[] = {&held, &other};
    either.resize(Bitmap::keep_held_by_any(either, holders));
    EXPECT_EQ(either, brute_force(probes, {&held, &other}));
}

// Every `gap`-th value of [from, from + count * gap).
Ids spaced(ItemId from, ItemId count, ItemId gap) {
    Ids out(count);
    for (ItemId k = 0; k < count; ++k) out[k] = from + k * gap;
    return out;
}

const Layout LAYOUTS[] = {
    {"Empty", {}, false},
    {"ArraysInDenseKeys", concat({{5, 9, 60000}, {65536 + 7}, {3 * 65536 + 1}}), false},
    {"BitsetContainer", consecutive(65536 * 2, 6000), false},
    {"RunContainers", concat({consecutive(100, 3000), consecutive(65536 * 5 + 10, 9000)}), true},
    {"KeysTooSparseForATable", {1, 65536 * 1000 + 2, 0xFFFFFFFEu}, false},
    {"OnlyTheLastKey", {0xFFFF0001u, 0xFFFFFFFFu}, false},
    // Full arrays, evenly spread and lopsided: a search that starts where an
    // evenly spread value would sit must still find values far from there.
    {"FullArrayEvenlySpread", spaced(65536 * 4, 4096, 16), false},
    {"ArrayCrowdedAtOneEnd", concat({consecutive(65536 * 6, 40), spaced(65536 * 6 + 60000, 2000, 2)}), false},
    {"ArrayCrowdedAtTheStart", concat({spaced(65536 * 8, 3000, 3), {65536 * 8 + 65535}}), false},
};

INSTANTIATE_TEST_SUITE_P(Layouts, BitmapKeepHeld, testing::ValuesIn(LAYOUTS),
                         [](const testing::TestParamInfo<Layout>& p) { return std::string(p.param.name); });

// Blocks are filled across containers and split within them: large bitsets,
// full run containers and many small arrays as well as the layouts above.
class BitmapBlocks : public testing::TestWithParam<Layout> {};

TEST_P(BitmapBlocks, HandsOnEveryIdOnceInOrder) {
    const Layout& layout = GetParam();
    Bitmap held = Bitmap::of(layout.ids);
    if (layout.runs) roaring_bitmap_run_optimize(held.raw());
    Ids seen;
    held.for_each_block([&](std::span<const ItemId> block) {
        EXPECT_FALSE(block.empty());
        EXPECT_LE(block.size(), Bitmap::BLOCK);
        seen.insert(seen.end(), block.begin(), block.end());
    });
    EXPECT_EQ(seen, held.to_vector());
}

std::vector<Layout> block_layouts() {
    std::vector<Layout> out(std::begin(LAYOUTS), std::end(LAYOUTS));
    out.push_back({"FullRunContainerAndMore", consecutive(65536 * 3, 65536 + 9000), true});
    out.push_back({"SeveralBitsets", spaced(65536, 3 * 30000, 2), false});
    out.push_back({"ManySmallArrays", spaced(7, 20000, 65536 / 3 + 1), false});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Layouts, BitmapBlocks, testing::ValuesIn(block_layouts()),
                         [](const testing::TestParamInfo<Layout>& p) { return std::string(p.param.name); });

bool only_container_is_bitset(const Bitmap& bitmap) {
    const roaring_array_t& containers = bitmap.raw()->high_low_container;
    return containers.size == 1 && containers.typecodes[0] == BITSET_CONTAINER_TYPE_CODE;
}

// A stored set's container grows into a bitset from BITSET_FROM ids and turns
// back into an array only below ARRAY_BELOW; whatever its form, it holds
// exactly the ids added and not removed, and answers probes for them.
TEST(BitmapKeepingBitsets, SwitchesFormWithAGapAndKeepsItsIds) {
    constexpr ItemId BASE = 65536 * 3;
    constexpr ItemId SPAN = 8192;
    std::mt19937 rng(7);
    Bitmap bitmap;
    std::set<ItemId> model;
    bool expect_bitset = false;
    // Up past the bitset line, down through the gap and below it, up into the gap again.
    for (std::size_t target : {3000u, 1700u, 1000u, 1900u}) {
        while (model.size() != target) {
            const ItemId id = BASE + ItemId(rng() % SPAN);
            if (model.size() < target) {
                bitmap.add_keeping_bitsets(id);
                model.insert(id);
            } else {
                ASSERT_EQ(bitmap.remove_keeping_bitsets(id), model.erase(id) == 1) << id;
            }
            if (model.size() >= std::size_t(Bitmap::BITSET_FROM)) expect_bitset = true;
            if (model.size() < std::size_t(Bitmap::ARRAY_BELOW)) expect_bitset = false;
            ASSERT_EQ(only_container_is_bitset(bitmap), expect_bitset) << model.size() << " ids";
        }
        EXPECT_EQ(bitmap.to_vector(), Ids(model.begin(), model.end())) << target;
        Ids probes = consecutive(BASE - 5, SPAN + 10);
        Ids kept = probes;
        kept.resize(bitmap.keep_held(kept));
        EXPECT_EQ(kept, brute_force(probes, {&bitmap})) << target;
    }
    EXPECT_FALSE(bitmap.remove_keeping_bitsets(5));  // no container for its key
}

TEST(BitmapKeepingBitsets, BulkBuiltArraysTurnIntoBitsetsWithTheSameIds) {
    const Ids dense = spaced(65536, 3000, 3);
    const Ids sparse = spaced(65536 * 4, 100, 7);
    Bitmap bitmap = Bitmap::of(concat({dense, sparse}));
    bitmap.keep_bitsets();
    const roaring_array_t& containers = bitmap.raw()->high_low_container;
    ASSERT_EQ(containers.size, 2);
    EXPECT_EQ(containers.typecodes[0], BITSET_CONTAINER_TYPE_CODE);
    EXPECT_EQ(containers.typecodes[1], ARRAY_CONTAINER_TYPE_CODE);
    EXPECT_EQ(bitmap.to_vector(), concat({dense, sparse}));
}

// Ids added in bulk to an empty bitmap are laid out directly when they
// ascend; out of order, repeated, or too many for an array container, they
// take CRoaring's own path. Either way the bitmap holds exactly the distinct
// ids, its containers agree with them, and it takes further changes.
struct BulkCase {
    const char* name;
    Ids ids;
};

class BitmapAddMany : public testing::TestWithParam<BulkCase> {};

// The bitmap holds exactly the distinct ids, its containers agree with them,
// and it takes further changes.
void expect_holds_exactly(Bitmap& bitmap, const Ids& ids) {
    std::set<ItemId> model(ids.begin(), ids.end());
    EXPECT_EQ(bitmap.to_vector(), Ids(model.begin(), model.end()));
    EXPECT_EQ(bitmap.cardinality(), model.size());
    const roaring_array_t& containers = bitmap.raw()->high_low_container;
    std::uint64_t counted = 0;
    for (std::int32_t i = 0; i < containers.size; ++i) {
        if (i > 0) {
            EXPECT_LT(containers.keys[i - 1], containers.keys[i]);
        }
        const int held = container_get_cardinality(containers.containers[i], containers.typecodes[i]);
        EXPECT_GT(held, 0);
        // CRoaring's own rule: an array never holds more than DEFAULT_MAX_SIZE ids.
        if (containers.typecodes[i] == ARRAY_CONTAINER_TYPE_CODE) {
            EXPECT_LE(held, DEFAULT_MAX_SIZE);
        }
        counted += std::uint64_t(held);
    }
    EXPECT_EQ(counted, model.size());
    for (ItemId id : probes_around(ids)) ASSERT_EQ(bitmap.contains(id), model.count(id) == 1) << id;
    // The containers made at their exact size still grow and shrink.
    for (ItemId id : {ItemId(7), ItemId(65536 * 2 + 1), ItemId(0xFFFFFFFEu)}) {
        bitmap.add(id);
        model.insert(id);
    }
    if (!ids.empty()) {
        bitmap.remove(ids.front());
        model.erase(ids.front());
    }
    EXPECT_EQ(bitmap.to_vector(), Ids(model.begin(), model.end()));
}

TEST_P(BitmapAddMany, HoldsExactlyTheDistinctIds) {
    const Ids& ids = GetParam().ids;
    Bitmap bitmap;
    bitmap.add_many(ids.data(), ids.size());
    expect_holds_exactly(bitmap, ids);
}

// Built from the ids in any order, twice over so that the second build takes
// the containers the first one's bitmap gave back when it was dropped.
TEST_P(BitmapAddMany, OfIdsHoldsTheSameInAnyOrder) {
    Ids ids = GetParam().ids;
    Ids ascending = ids;
    std::sort(ascending.begin(), ascending.end());
    std::mt19937 rng(5);
    std::shuffle(ids.begin(), ids.end(), rng);
    for (const Ids& order : {ids, ids, ascending}) {  // the second build takes the first one's pooled containers
        Ids scratch = order;
        Bitmap bitmap = Bitmap::of_ids(scratch);
        expect_holds_exactly(bitmap, ids);
    }
}

const BulkCase BULK_CASES[] = {
    {"Empty", {}},
    {"OneId", {65536 * 2 + 5}},
    {"ThinlyOverManyContainers", spaced(3, 40, 65536 + 17)},
    {"FullArrayThenMore", concat({spaced(65536, 4096, 16), {65536 * 3, 0xFFFFFFFFu}})},
    {"TooManyForAnArray", consecutive(65536 * 5, 4097)},
    {"OutOfOrder", {65536 * 3, 4, 65536 * 3 + 1, 9}},
    {"Repeated", {4, 9, 9, 65536 + 1}},
    // Short lists, dealt out by container: a few ids to each of many
    // containers, with repeats; one container crowded past the ranked size;
    // the longest short list; and more containers than are dealt.
    {"ShortWithRepeats", concat({spaced(7, 60, 16411), spaced(7, 60, 16411), {65536 * 9, 65536 * 9}})},
    {"ShortOneContainerCrowded", concat({spaced(65536 * 2 + 3, 200, 300), spaced(65536 * 2 + 3, 20, 300)})},
    {"LongestShort", spaced(11, 511, 2053)},
    // Twelve distinct values, a pooled container's whole room, the last repeated.
    {"RepeatsAtTheEndOfAFullContainer", concat({spaced(65536 * 3, 12, 5), Ids(13, 65536 * 3 + 55)})},
    {"ShortOverTooManyContainers", spaced(5, 100, 65536 + 3)},
    // Containers of seven, eight and nine ids: each side of the narrowest ranking.
    {"ShortGroupsAroundTheRankingWidth",
     concat({spaced(65536, 7, 1000), spaced(65536 * 2, 8, 1000), spaced(65536 * 3 + 999, 9, 1000)})},
};

INSTANTIATE_TEST_SUITE_P(Inputs, BitmapAddMany, testing::ValuesIn(BULK_CASES),
                         [](const testing::TestParamInfo<BulkCase>& p) { return std::string(p.param.name); });

// A union of few small parts is merged pairwise and one of many or large
// parts goes through CRoaring's many-way union; both give exactly the ids of
// every part, with containers in CRoaring's own forms.
TEST(BitmapUnionOf, HoldsEveryPartsIdsWhicheverWayItUnites) {
    std::mt19937 rng(11);
    for (std::size_t part_count : {1u, 2u, 5u, 40u}) {
        for (ItemId ids_per_part : {3u, 80u, 3000u}) {
            std::vector<Bitmap> parts(part_count);
            std::set<ItemId> model;
            for (Bitmap& part : parts) {
                for (ItemId k = 0; k < ids_per_part; ++k) {
                    const ItemId id = ItemId(rng() % (65536 * 6));
                    part.add(id);
                    model.insert(id);
                }
            }
            std::vector<const Bitmap*> pointers;
            for (const Bitmap& part : parts) pointers.push_back(&part);
            const Bitmap united = Bitmap::union_of(pointers);
            EXPECT_EQ(united.to_vector(), Ids(model.begin(), model.end())) << part_count << " x " << ids_per_part;
            const roaring_array_t& containers = united.raw()->high_low_container;
            for (std::int32_t i = 0; i < containers.size; ++i) {
                const bool bitset = containers.typecodes[i] == BITSET_CONTAINER_TYPE_CODE;
                const int held = container_get_cardinality(containers.containers[i], containers.typecodes[i]);
                EXPECT_EQ(bitset, held > DEFAULT_MAX_SIZE) << part_count << " x " << ids_per_part;
            }
        }
    }
    EXPECT_TRUE(Bitmap::union_of({}).is_empty());
}

// A union's containers in CRoaring's own forms: an array holds at most
// DEFAULT_MAX_SIZE ids and a bitset more.
void expect_canonical(const Bitmap& united, const std::string& label) {
    const roaring_array_t& containers = united.raw()->high_low_container;
    for (std::int32_t i = 0; i < containers.size; ++i) {
        const int held = container_get_cardinality(containers.containers[i], containers.typecodes[i]);
        EXPECT_GT(held, 0) << label;
        if (containers.typecodes[i] == ARRAY_CONTAINER_TYPE_CODE) {
            EXPECT_LE(held, DEFAULT_MAX_SIZE) << label;
        } else if (containers.typecodes[i] == BITSET_CONTAINER_TYPE_CODE) {
            EXPECT_GT(held, DEFAULT_MAX_SIZE) << label;
        }
    }
}

struct UnionCase {
    const char* name;
    std::size_t parts;
    ItemId ids_per_part;
    ItemId loose;  // random ids handed over besides the parts, repeats and all
    ItemId keys;   // random ids are drawn from this many container keys
    bool runs;     // each part also holds a run of 800 ids
    Ids extra;     // more loose ids, in order
};

class BitmapUnionWithIds : public testing::TestWithParam<UnionCase> {};

// Parts and loose ids in every container form, thin (sorted and merged) and
// dense (laid out in bits per key), with keys that the loose ids alone fill,
// keys that none fill, and ids held twice.
TEST_P(BitmapUnionWithIds, HoldsEveryPartsIdsAndEveryLooseId) {
    const UnionCase& c = GetParam();
    std::mt19937 rng(17);
    std::vector<Bitmap> parts(c.parts);
    std::set<ItemId> model;
    for (Bitmap& part : parts) {
        for (ItemId k = 0; k < c.ids_per_part; ++k) part.add(ItemId(rng() % (65536 * c.keys)));
        if (c.runs) roaring_bitmap_add_range(part.raw(), 65536 + 100, 65536 + 900);
        roaring_bitmap_run_optimize(part.raw());
        for (ItemId id : part.to_vector()) model.insert(id);
    }
    std::vector<const Bitmap*> pointers;
    for (const Bitmap& part : parts) pointers.push_back(&part);
    if (!parts.empty()) {
        const Bitmap united = Bitmap::union_of(pointers);
        EXPECT_EQ(united.to_vector(), Ids(model.begin(), model.end()));
        expect_canonical(united, "union_of");
    }
    Ids loose(c.loose);
    for (ItemId& id : loose) id = ItemId(rng() % (65536 * c.keys));
    loose.insert(loose.end(), c.extra.begin(), c.extra.end());
    model.insert(loose.begin(), loose.end());
    const Bitmap united = Bitmap::union_with_ids(pointers, loose);
    EXPECT_EQ(united.to_vector(), Ids(model.begin(), model.end()));
    expect_canonical(united, "union_with_ids");
}

const UnionCase UNION_CASES[] = {
    {"Nothing", 0, 0, 0, 1, false, {}},
    {"ThinLooseIdsAlone", 0, 0, 300, 6, false, {}},
    {"FewThinPartsMerged", 3, 80, 100, 6, false, {}},
    {"ManyPartsUnitedAtOnce", 40, 80, 0, 6, false, {}},
    {"ArraysOverflowingOneKey", 2, 3000, 0, 1, false, {}},
    {"RunsAmongArrays", 3, 200, 50, 2, true, {}},
    {"DenseLooseIdsAlone", 0, 0, 150000, 3, false, {}},
    {"DenseLooseIdsAndParts", 4, 20000, 30000, 3, true, {}},
    {"DenseWithAThinKeyAfterAnEmptyOne", 2, 9000, 9000, 2, false, {65536 * 3 + 9, 65536 * 3 + 5, 65536 * 3 + 9}},
};

INSTANTIATE_TEST_SUITE_P(Layouts, BitmapUnionWithIds, testing::ValuesIn(UNION_CASES),
                         [](const testing::TestParamInfo<UnionCase>& p) { return std::string(p.param.name); });

// Candidates kept when some `include` bitmap holds them and no `exclude` one
// does: every container form on both sides (arrays, bitsets, runs), parts
// that miss a candidate key, and no parts at all.
TEST(BitmapSelect, KeepsTheCandidatesInTheIncludedAndNotInTheExcluded) {
    std::mt19937 rng(5);
    auto random_bitmap = [&](ItemId count, ItemId span, bool runs) {
        Bitmap b;
        for (ItemId k = 0; k < count; ++k) b.add(ItemId(rng() % span));
        if (runs) roaring_bitmap_add_range(b.raw(), 65536 * 5 + 100, 65536 * 5 + 900);  // a key of its own: a run
        if (runs) roaring_bitmap_run_optimize(b.raw());
        return b;
    };
    for (ItemId candidate_count : {40u, 30000u}) {
        Bitmap candidates = random_bitmap(candidate_count, 65536 * 4, candidate_count > 1000);
        for (std::size_t include_count : {0u, 1u, 3u}) {
            for (std::size_t exclude_count : {0u, 2u}) {
                std::vector<Bitmap> include, exclude;
                for (std::size_t i = 0; i < include_count; ++i) include.push_back(random_bitmap(20000, 65536 * 3, i == 0));
                for (std::size_t i = 0; i < exclude_count; ++i) exclude.push_back(random_bitmap(9000, 65536 * 4, false));
                std::vector<const Bitmap*> in, out;
                for (const Bitmap& b : include) in.push_back(&b);
                for (const Bitmap& b : exclude) out.push_back(&b);
                Ids expected;
                for (ItemId id : candidates.to_vector()) {
                    const bool inside = std::any_of(in.begin(), in.end(), [&](const Bitmap* b) { return b->contains(id); });
                    const bool outside = std::any_of(out.begin(), out.end(), [&](const Bitmap* b) { return b->contains(id); });
                    if (inside && !outside) expected.push_back(id);
                }
                const roaring_array_t& table = candidates.raw()->high_low_container;
                ASSERT_EQ(table.typecodes[table.size - 1], candidate_count > 1000 ? RUN_CONTAINER_TYPE_CODE
                                                                                 : ARRAY_CONTAINER_TYPE_CODE);
                EXPECT_EQ(Bitmap::select(candidates, in, out).to_vector(), expected)
                    << candidate_count << " candidates, " << include_count << " in, " << exclude_count << " out";
            }
        }
    }
}

}  // namespace
}  // namespace quillmarsh

// ValueTable: singles and sets mirrored against a std::map of std::sets.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "value_table.h"

namespace quillmarsh {
namespace {

using Mirror = std::map<std::uint64_t, std::set<ItemId>>;

std::set<ItemId> ids_of(const HybridSet& set) {
    std::set<ItemId> out;
    set.for_each([&](ItemId id) { out.insert(id); });
    return out;
}

HybridSet set_of(const std::set<ItemId>& ids) {
    HybridSet out = HybridSet::empty_small();
    for (ItemId id : ids) out.insert(id);
    return out;
}

// Every hash of the pool is found exactly as the mirror files it, and a
// single holds one id.
void expect_agrees(const ValueTable& table, const Mirror& mirror, std::uint64_t hashes) {
    EXPECT_EQ(table.size(), mirror.size());
    for (std::uint64_t hash = 0; hash < hashes; ++hash) {
        SCOPED_TRACE("hash " + std::to_string(hash));
        FoundIds found = table.find(hash);
        auto it = mirror.find(hash);
        ASSERT_EQ(bool(found), it != mirror.end());
        if (!found) continue;
        EXPECT_EQ(ids_of(*found), it->second);
        if (table.holds_single(hash)) {
            EXPECT_EQ(it->second.size(), 1u);
        }
    }
    std::size_t visited = 0;
    table.for_each([&](std::uint64_t hash, const HybridSet& ids) {
        ++visited;
        auto it = mirror.find(hash);
        ASSERT_NE(it, mirror.end());
        EXPECT_EQ(ids_of(ids), it->second);
    });
    EXPECT_EQ(visited, mirror.size());
}

TEST(ValueTable, RandomChangesAgreeWithAMirror) {
    // Few hashes and ids, so values keep moving between one holder and many.
    constexpr std::uint64_t HASHES = 40;
    constexpr ItemId IDS = 24;
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
        // Hashes far apart too, so that singles' two halves both matter.
        auto spread = [](std::uint64_t hash) { return hash * 0x9E3779B97F4A7C15ull; };
        ValueTable table, other;
        Mirror mirror, other_mirror;
        for (int step = 0; step < 3000; ++step) {
            const std::uint64_t hash = pick(HASHES);
            const ItemId id = pick(IDS);
            switch (pick(20)) {
                case 0: {  // reduce: keep about half the ids
                    std::set<ItemId> kept;
                    for (ItemId k = 0; k < IDS; ++k) {
                        if (pick(2) != 0) kept.insert(k);
                    }
                    table.intersect_all(set_of(kept));
                    for (auto& [h, ids] : mirror) {
                        std::erase_if(ids, [&](ItemId k) { return !kept.contains(k); });
                    }
                    break;
                }
                case 1: {  // union: merge what `other` files, for held ids only
                    std::set<ItemId> held;
                    for (ItemId k = 0; k < IDS; ++k) {
                        if (pick(3) != 0) held.insert(k);
                    }
                    table.unite_from(other, set_of(held));
                    for (auto& [h, ids] : mirror) {
                        auto theirs = other_mirror.find(h);
                        if (theirs == other_mirror.end()) continue;
                        for (ItemId k : theirs->second) {
                            if (held.contains(k)) ids.insert(k);
                        }
                    }
                    break;
                }
                case 2:
                case 3: other.insert(hash, id), other_mirror[hash].insert(id); break;
                case 4:
                case 5:
                case 6:
                case 7: {  // an assignment's removal: the value set, then its entry when empty
                    table.remove(hash, id);
                    table.prune(hash);
                    if (auto it = mirror.find(hash); it != mirror.end()) {
                        it->second.erase(id);
                        if (it->second.empty()) mirror.erase(it);
                    }
                    break;
                }
                default: table.insert(hash, id), mirror[hash].insert(id); break;
            }
            if (pick(7) == 0) {
                const std::uint64_t far = spread(hash);
                table.insert(far, id);
                mirror[far].insert(id);
            }
            if (step % 50 == 0) {
                SCOPED_TRACE("step " + std::to_string(step));
                expect_agrees(table, mirror, HASHES);
            }
        }
        expect_agrees(table, mirror, HASHES);
    }
}

TEST(ValueTable, AValueStaysASingleUntilASecondIdAndInsertReportsTheBitmap) {
    ValueTable table;
    EXPECT_FALSE(table.insert(7, 1));
    EXPECT_FALSE(table.insert(7, 1));
    EXPECT_TRUE(table.holds_single(7));
    // The fifth distinct id makes the set a bitmap, reported once.
    for (ItemId id : {2u, 3u, 4u}) EXPECT_FALSE(table.insert(7, id));
    EXPECT_FALSE(table.holds_single(7));
    EXPECT_TRUE(table.insert(7, 5));
    EXPECT_NE(table.find(7)->bitmap_or_null(), nullptr);
    EXPECT_FALSE(table.insert(7, 6));
    // Removal down to one id keeps the set; its last id takes the entry away.
    for (ItemId id : {1u, 2u, 3u, 4u, 5u}) table.remove(7, id), table.prune(7);
    EXPECT_FALSE(table.holds_single(7));
    EXPECT_EQ(ids_of(*table.find(7)), std::set<ItemId>{6});
    table.remove(7, 6);
    table.prune(7);
    EXPECT_FALSE(table.find(7));
    EXPECT_TRUE(table.empty());
}

TEST(ValueTable, ABatchLeavesOutTheIdsOfBitmapsUntilTheyAreAddedTogether) {
    ValueTable table;
    for (ItemId id : {1u, 2u, 3u, 4u}) EXPECT_TRUE(table.insert_unless_bitmap(7, id));
    EXPECT_TRUE(table.insert_unless_bitmap(7, 3));   // held: the full small set stays as it is
    EXPECT_FALSE(table.insert_unless_bitmap(7, 5));  // would make the bitmap
    EXPECT_EQ(ids_of(*table.find(7)), (std::set<ItemId>{1, 2, 3, 4}));

    // Values of every kind before the batch: singles, small sets and bitmaps,
    // with ids over several containers; the batch brings repeats and held ids.
    constexpr std::uint64_t HASHES = 30;
    for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
        auto some_id = [&] { return ItemId(pick(60) + 65536 * pick(3)); };
        ValueTable batch_table;
        Mirror mirror;
        for (int step = 0; step < 150; ++step) {
            const std::uint64_t hash = pick(HASHES);
            const ItemId id = some_id();
            batch_table.insert(hash, id);
            mirror[hash].insert(id);
        }
        std::map<std::uint64_t, std::vector<ItemId>> left_out;
        for (int step = 0; step < 1500; ++step) {
            const std::uint64_t hash = pick(HASHES + 10);
            const ItemId id = some_id();
            if (!batch_table.insert_unless_bitmap(hash, id)) left_out[hash].push_back(id);
            mirror[hash].insert(id);
        }
        for (auto& [hash, ids] : left_out) batch_table.add_to_bitmap(hash, ids);
        expect_agrees(batch_table, mirror, HASHES + 10);
    }
}

TEST(ValueTable, ReduceLeavesEmptiedSinglesAsEntriesThatAUnionRefills) {
    ValueTable table, other;
    table.insert(1, 10);
    table.insert(2, 20);
    table.intersect_all(set_of({10}));
    ASSERT_TRUE(table.find(2));
    EXPECT_TRUE(table.find(2)->is_empty());
    EXPECT_EQ(table.size(), 2u);
    other.insert(2, 20);
    other.insert(2, 30);
    other.insert(3, 20);
    table.unite_from(other, set_of({10, 20}));
    EXPECT_EQ(ids_of(*table.find(2)), std::set<ItemId>{20});
    EXPECT_FALSE(table.find(3));  // a hash only the other table files is not added
    EXPECT_EQ(ids_of(*table.find(1)), std::set<ItemId>{10});
}

}  // namespace
}  // namespace quillmarsh

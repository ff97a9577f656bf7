// The slot table keeps scattered ids in its hash map and moves to pages only
// once its ids fill them; either way every id finds its object.
#include <gtest/gtest.h>

#include <Python.h>

#include <map>
#include <random>
#include <vector>

#include "stored_item.h"

namespace quillmarsh {
namespace {

class SlotTableTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!Py_IsInitialized()) Py_InitializeEx(0);
    }

    // `count` ids from `first`, `gap` apart, each holding an int object of its own.
    static std::vector<ItemId> ids_spread(std::size_t count, ItemId gap, ItemId first = 1000) {
        std::vector<ItemId> ids;
        for (std::size_t i = 0; i < count; ++i) ids.push_back(first + ItemId(i) * gap);
        return ids;
    }
    static StoredItem item_for(ItemId id) { return StoredItem{PyShared::steal(PyLong_FromUnsignedLong(id)), nullptr}; }
    static ItemId value_of(PyObject* o) { return ItemId(PyLong_AsUnsignedLong(o)); }

    static void expect_holds_exactly(const SlotTable& table, const std::vector<ItemId>& ids) {
        for (ItemId id : ids) {
            const StoredItem* item = table.find(id);
            ASSERT_NE(item, nullptr) << id;
            EXPECT_EQ(value_of(item->object.get()), id);
            EXPECT_EQ(table.object_at(id), item->object.get());
        }
        for (ItemId absent : {ids.front() - 1, ids.back() + 1, ids.back() + 100000}) {
            EXPECT_EQ(table.find(absent), nullptr) << absent;
            EXPECT_EQ(table.object_at(absent), nullptr) << absent;
        }
        std::vector<PyObject*> addresses(ids.size());
        table.prefetch_addresses(ids);
        table.addresses(ids, addresses.data());
        for (std::size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(value_of(addresses[k]), ids[k]);
        std::vector<ItemId> visited;
        table.for_each([&](ItemId id, const StoredItem& item) {
            EXPECT_EQ(value_of(item.object.get()), id);
            visited.push_back(id);
        });
        EXPECT_EQ(visited, ids);  // ascending
        EXPECT_EQ(table.filled_ids(), ids);
    }
};

struct LayoutCase {
    std::size_t count;
    ItemId gap;
    bool paged;
};

TEST_F(SlotTableTest, MovesToPagesOnlyWhenItsIdsFillThem) {
    const LayoutCase cases[] = {
        {100, 1, false},   // small
        {600, 1, true},    // dense
        {600, 4, true},    // 64 per page
        {600, 16, false},  // 16 per page: a page would cost 384 bytes an item
        {5000, 300, false},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " ids " << c.gap << " apart");
        const std::vector<ItemId> ids = ids_spread(c.count, c.gap);
        SlotTable one_by_one;
        for (ItemId id : ids) one_by_one.store(id, item_for(id));
        EXPECT_EQ(one_by_one.paged(), c.paged);
        expect_holds_exactly(one_by_one, ids);

        SlotTable reserved;
        reserved.reserve(ids.size(), ids.front(), ids.back());
        for (ItemId id : ids) reserved.store(id, item_for(id));
        EXPECT_EQ(reserved.paged(), c.paged);
        expect_holds_exactly(reserved, ids);
    }
}

TEST_F(SlotTableTest, ScatteredTableMovesToPagesWhenDenseIdsJoinAndKeepsEveryItem) {
    std::vector<ItemId> ids = ids_spread(600, 300);
    SlotTable table;
    for (ItemId id : ids) table.store(id, item_for(id));
    ASSERT_FALSE(table.paged());
    for (ItemId id : ids_spread(60000, 1, ids.back() + 1)) {  // about 64 per page spanned
        table.store(id, item_for(id));
        ids.push_back(id);
    }
    EXPECT_TRUE(table.paged());
    expect_holds_exactly(table, ids);
}

TEST_F(SlotTableTest, PageDirectorySpansOnlyTheTablesOwnIds) {
    // Ids late in a long-lived process: the directory must not reach back to id 0.
    const ItemId late = 3'000'000'000u;
    std::vector<ItemId> ids = ids_spread(1000, 1, late);
    SlotTable one_by_one, reserved;
    for (ItemId id : ids) one_by_one.store(id, item_for(id));
    reserved.reserve(ids.size(), ids.front(), ids.back());
    for (ItemId id : ids) reserved.store(id, item_for(id));
    for (SlotTable* table : {&one_by_one, &reserved}) {
        ASSERT_TRUE(table->paged());
        EXPECT_LE(table->directory_length(), 5u);
        expect_holds_exactly(*table, ids);
    }
    // Lower ids arriving later widen the directory at its front.
    std::vector<ItemId> lower = ids_spread(1000, 1, late - 100'000);
    for (ItemId id : lower) one_by_one.store(id, item_for(id));
    lower.insert(lower.end(), ids.begin(), ids.end());
    EXPECT_LE(one_by_one.directory_length(), (100'000 + 1000) / SlotTable::PAGE_SIZE + 2);
    expect_holds_exactly(one_by_one, lower);
}

TEST_F(SlotTableTest, ClearedSlotsAreEmptyInEitherLayout) {
    for (ItemId gap : {1u, 300u}) {
        std::vector<ItemId> ids = ids_spread(1000, gap);
        SlotTable table;
        for (ItemId id : ids) table.store(id, item_for(id));
        std::vector<ItemId> kept;
        for (std::size_t k = 0; k < ids.size(); ++k) {
            if (k % 3 == 0) {
                table.clear_slot(ids[k]);
                EXPECT_EQ(table.find(ids[k]), nullptr);
                EXPECT_EQ(table.object_at(ids[k]), nullptr);
            } else {
                kept.push_back(ids[k]);
            }
        }
        expect_holds_exactly(table, kept);
    }
}

// The hash table under a sparse table, against a map, through inserts,
// overwrites and erasures: erasing shifts later entries of a probe run back,
// and every entry must stay reachable after each step.
TEST(SparseSlotsTest, AgreesWithAMapThroughRandomChanges) {
    struct Case {
        const char* name;
        ItemId id_range;
    };
    // A narrow range makes long probe runs and many revisits of one id.
    for (const Case& c : {Case{"narrow", 300}, Case{"wide", 4'000'000'000u}}) {
        SCOPED_TRACE(c.name);
        SparseSlots<int> table;
        std::map<ItemId, int> expected;
        std::mt19937 random(7);
        // Stand-in object addresses: the table only compares them with null.
        auto address = [](int value) { return reinterpret_cast<PyObject*>(std::uintptr_t(value) * 16 + 16); };
        for (int step = 0; step < 20000; ++step) {
            const ItemId id = ItemId(random() % c.id_range);
            if (random() % 3 == 0) {
                table.erase(id);
                expected.erase(id);
            } else {
                table.insert_or_assign(id, step, address(step));
                expected[id] = step;
            }
            ASSERT_EQ(table.size(), expected.size());
            if (step % 500 == 0 || c.id_range < 1000) {
                for (const auto& [key, value] : expected) {
                    const auto* slot = table.find(key);
                    ASSERT_NE(slot, nullptr) << "step " << step << " id " << key;
                    ASSERT_EQ(slot->item, value);
                    ASSERT_EQ(slot->object, address(value));
                }
            }
            ASSERT_EQ(table.contains(id), expected.count(id) == 1);
        }
        std::map<ItemId, int> visited;
        table.for_each([&](const auto& slot) { visited[slot.id] = slot.item; });
        EXPECT_EQ(visited, expected);
        for (const auto& entry : expected) table.erase(entry.first);
        EXPECT_EQ(table.size(), 0u);
        EXPECT_FALSE(table.contains(expected.begin()->first));
    }
}

}  // namespace
}  // namespace quillmarsh

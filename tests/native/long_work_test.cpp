// The notice of long work: who hears it, from what size, and what a range
// search reports before combining its parts.
#include <gtest/gtest.h>

#include <vector>

#include "long_work.h"
#include "ranged_b_tree.h"

namespace quillmarsh {
namespace {

// Counts notices instead of setting a flag, so a test can tell one notice from several.
struct CountingListener final : LongWorkListener {
    int heard = 0;
    void on_long_work() noexcept override { ++heard; }
};

// Listens on this thread for its lifetime, then puts the previous listener back.
struct Listening {
    // Installing the new listener returns the one it replaces, which is kept for the destructor;
    // guards must therefore end in reverse order of creation.
    explicit Listening(LongWorkListener& listener) : previous(listen_for_long_work(&listener)) {}
    ~Listening() { listen_for_long_work(previous); }
    LongWorkListener* previous;
};

TEST(LongWork, OnlyStepsFromTheThresholdAreHeard) {
    CountingListener listener;
    // Declared after the listener, so it is destroyed first and the thread is never left pointing
    // at a dead listener.
    Listening listening(listener);
    note_work(0);
    note_work(LONG_WORK_IDS - 1);
    EXPECT_EQ(listener.heard, 0);
    note_work(LONG_WORK_IDS);
    // A step of ten thresholds is still one notice, so the total is 2, not 11.
    note_work(10 * LONG_WORK_IDS);
    EXPECT_EQ(listener.heard, 2);
}

TEST(LongWork, NestedListenerHandsBackToTheOuterOne) {
    CountingListener outer;
    CountingListener inner;
    note_work(LONG_WORK_IDS);  // nobody listens: nothing happens
    {
        Listening outer_listening(outer);
        {
            Listening inner_listening(inner);
            note_work(LONG_WORK_IDS);
        }
        note_work(LONG_WORK_IDS);
    }
    // Both guards have ended, so this step must raise neither count.
    note_work(LONG_WORK_IDS);
    EXPECT_EQ(inner.heard, 1);
    EXPECT_EQ(outer.heard, 1);
}

class LongWorkOfRanges : public ::testing::Test {
protected:
    static constexpr ItemId IDS = 200'000;
    void SetUp() override {
        std::vector<SortKey> keys;
        // Each value equals its id, so the size of a result follows from the bounds alone.
        for (ItemId id = 0; id < IDS; ++id) keys.push_back(entry_key_of(NumericKey::of_int(id), id));
        tree.insert_many(std::move(keys));
        for (ItemId id = 0; id < IDS; id += 2) evens.add(id);
    }
    int heard_for(std::int64_t lower, std::int64_t upper, bool restricted) {
        CountingListener listener;
        Listening listening(listener);
        const Bound from = Bound::included(NumericKey::of_int(lower));
        const Bound to = Bound::included(NumericKey::of_int(upper));
        const Bitmap found = restricted ? tree.range(from, to, evens) : tree.range(from, to);
        // The halved count needs an even `lower`: 1000 to 1099 gives 99 / 2 + 1 = 50 even ids,
        // against 100 unrestricted.
        EXPECT_EQ(found.cardinality(), restricted ? std::uint64_t(upper - lower) / 2 + 1 : std::uint64_t(upper - lower + 1));
        return listener.heard;
    }
    RangedBTree tree;
    Bitmap evens;
};

TEST_F(LongWorkOfRanges, NarrowRangesAreQuietAndWideOnesAreHeard) {
    for (bool restricted : {false, true}) {
        EXPECT_EQ(heard_for(1000, 1099, restricted), 0) << restricted;
        EXPECT_EQ(heard_for(1000, 1000 + LONG_WORK_IDS / 2, restricted), 0) << restricted;
        // The search finds 99,001 ids, or 49,501 when restricted, yet must give exactly one
        // notice.
        EXPECT_EQ(heard_for(1000, 100'000, restricted), 1) << restricted;
    }
}

}  // namespace
}  // namespace quillmarsh

// RangedBTree: window placement, splits and root growth, range search,
// removal, structural verification, a randomized comparison with an
// ordered-set model, and batches: the shape of a bulk-built tree, its life
// against the model, and its failure handling.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "ranged_b_tree.h"
#include "expect_failure.h"

namespace quillmarsh {

// Reaches into the nodes of a tree whose root is internal, to break one
// invariant at a time. Positions are relative to a node's window.
struct RangedBTreeTestAccess {
    using Internal = RangedBTree::InternalNode;
    using Leaf = RangedBTree::LeafNode;

    static Internal& root(RangedBTree& t) { return static_cast<Internal&>(*t.root_); }
    static std::size_t root_slot(RangedBTree& t, std::size_t position) { return root(t).offset + position; }
    static auto& separator(RangedBTree& t, std::size_t position) { return root(t).keys[root_slot(t, position)]; }
    static auto& bitmap(RangedBTree& t, std::size_t position) { return root(t).bitmaps[root_slot(t, position)]; }
    static auto& child(RangedBTree& t, std::size_t position) { return root(t).children[root_slot(t, position)]; }
    static Leaf& leaf(RangedBTree& t, std::size_t position) { return static_cast<Leaf&>(*child(t, position)); }
    static auto& leaf_entry(RangedBTree& t, std::size_t child_position, std::size_t position) {
        Leaf& l = leaf(t, child_position);
        return l.entries[l.offset + position];
    }
    // The slot just past the root's window.
    static std::size_t past_root_window(RangedBTree& t) { return root(t).offset + root(t).len; }
    static void store(SortKey& slot, NumericKey value, ItemId id) { slot = entry_key_of(value, id); }
    static std::size_t& size(RangedBTree& t) { return t.size_; }

    static constexpr std::size_t LEAF_SLOT_BYTES = sizeof(Leaf::entries) / RangedBTree::NODE_CAPACITY;
    static constexpr std::size_t SEPARATOR_SLOT_BYTES = sizeof(Internal::keys) / RangedBTree::NODE_CAPACITY;
};

namespace {

using Ids = std::vector<ItemId>;
using Access = RangedBTreeTestAccess;
using NodeView = RangedBTree::NodeView;

NumericKey I(std::int64_t v) { return NumericKey::of_int(v); }
NumericKey F(double v) { return NumericKey::of_float(v); }

ItemId id_of(SortKey entry_key) { return static_cast<ItemId>(entry_key); }
SortKey value_of(SortKey entry_key) { return entry_key >> 32; }

Ids id_span(ItemId from, ItemId to) {
    Ids out;
    for (ItemId id = from; id <= to; ++id) out.push_back(id);
    return out;
}

Bitmap every_id() {
    Bitmap b;
    roaring_bitmap_add_range_closed(b.raw(), 0, std::numeric_limits<ItemId>::max());
    return b;
}

Ids subtree_ids(const NodeView& node) {
    Ids out;
    for (std::size_t i = 0; i < node.len(); ++i) {
        if (node.is_leaf()) {
            out.push_back(id_of(node.entry_key(i)));
        } else {
            Ids below = subtree_ids(node.child(i));
            out.insert(out.end(), below.begin(), below.end());
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Values 0..count-1 with ids equal to the values, inserted in ascending order.
RangedBTree ascending_tree(int count) {
    RangedBTree tree;
    for (int v = 0; v < count; ++v) tree.insert(I(v), static_cast<ItemId>(v));
    return tree;
}

std::string describe(const NumericKey& k) {
    return k.is_int() ? "Int " + std::to_string(k.as_int()) : "Float " + std::to_string(k.as_float());
}

std::string describe(const Bound& b) {
    switch (b.kind) {
        case BoundKind::Included: return "Included(" + describe(b.key) + ")";
        case BoundKind::Excluded: return "Excluded(" + describe(b.key) + ")";
        case BoundKind::Unbounded: return "Unbounded";
    }
    return "?";
}

bool within(SortKey value, const Bound& lower, const Bound& upper) {
    if (lower.kind == BoundKind::Included && value < lower.key.sort_key()) return false;
    if (lower.kind == BoundKind::Excluded && value <= lower.key.sort_key()) return false;
    if (upper.kind == BoundKind::Included && value > upper.key.sort_key()) return false;
    if (upper.kind == BoundKind::Excluded && value >= upper.key.sort_key()) return false;
    return true;
}

// ---- windows, splits and root growth ----

// A leaf slot and a separator slot are one bare entry key each.
TEST(RangedBTreeWindow, KeySlotsHoldOnlyTheEntryKey) {
    EXPECT_EQ(Access::LEAF_SLOT_BYTES, sizeof(SortKey));
    EXPECT_EQ(Access::SEPARATOR_SLOT_BYTES, sizeof(SortKey));
}

TEST(RangedBTreeWindow, NewRootLeafStartsAtTheMiddle) {
    RangedBTree tree;
    EXPECT_TRUE(tree.root().is_leaf());
    EXPECT_EQ(tree.root().offset(), RangedBTree::NEW_ROOT_OFFSET);
    EXPECT_EQ(tree.root().len(), 0u);
    tree.insert(I(7), 1);
    EXPECT_EQ(tree.root().offset(), 48u);  // no recentering to 47 while the window touches no end
    EXPECT_EQ(tree.root().len(), 1u);
    EXPECT_TRUE(tree.root().entry_key(0) == entry_key_of(I(7), 1));
}

struct WindowStep {
    int count;
    std::size_t offset;
};

// Insertion shifts the side of the insertion point that is cheaper when there
// is room below, and recenters once the window touches an end of the array.
TEST(RangedBTreeWindow, AscendingInsertionsRecenterAtTheLastSlot) {
    const WindowStep steps[] = {{1, 48}, {47, 48}, {48, 24}, {71, 24}, {72, 12}, {84, 6},
                                {90, 3}, {93, 1},  {94, 1},  {95, 0}};
    RangedBTree tree;
    int inserted = 0;
    for (const WindowStep& step : steps) {
        for (; inserted < step.count; ++inserted) tree.insert(I(inserted), static_cast<ItemId>(inserted));
        SCOPED_TRACE("after " + std::to_string(step.count) + " insertions");
        ASSERT_TRUE(tree.root().is_leaf());  // 94 entries at offset 1 and 95 at offset 0 are not split yet
        EXPECT_EQ(tree.root().offset(), step.offset);
        EXPECT_EQ(tree.root().len(), static_cast<std::size_t>(step.count));
    }
    tree.verify();
}

TEST(RangedBTreeWindow, DescendingInsertionsShiftTheLowerSide) {
    const WindowStep steps[] = {{1, 48}, {2, 48}, {3, 47}, {49, 1}, {50, 23}, {51, 22}};
    RangedBTree tree;
    int inserted = 0;
    for (const WindowStep& step : steps) {
        for (; inserted < step.count; ++inserted) tree.insert(I(1000 - inserted), static_cast<ItemId>(inserted));
        SCOPED_TRACE("after " + std::to_string(step.count) + " insertions");
        EXPECT_EQ(tree.root().offset(), step.offset);
    }
    tree.verify();
}

TEST(RangedBTreeSplit, FullRootLeafGrowsAnInternalRoot) {
    RangedBTree tree = ascending_tree(95);
    ASSERT_TRUE(tree.root().is_leaf());
    tree.insert(I(10), 10);  // stored already: the root still grows first, and nothing else changes

    NodeView root = tree.root();
    ASSERT_FALSE(root.is_leaf());
    EXPECT_EQ(root.offset(), 48u);
    ASSERT_EQ(root.len(), 2u);
    NodeView lower = root.child(0), upper = root.child(1);
    EXPECT_EQ(lower.offset(), 24u);
    EXPECT_EQ(lower.len(), 47u);
    EXPECT_EQ(upper.offset(), 24u);
    EXPECT_EQ(upper.len(), 48u);
    EXPECT_TRUE(root.entry_key(0) == lower.entry_key(0));
    EXPECT_TRUE(root.entry_key(1) == upper.entry_key(0));
    EXPECT_EQ(root.bitmap(0).to_vector(), id_span(0, 46));
    EXPECT_EQ(root.bitmap(1).to_vector(), id_span(47, 94));
    EXPECT_EQ(tree.size(), 95u);
    tree.verify();
}

TEST(RangedBTreeSplit, NewEntryJoinsTheBitmapOfTheHalfItEnters) {
    RangedBTree tree = ascending_tree(96);
    NodeView root = tree.root();
    ASSERT_EQ(root.len(), 2u);
    EXPECT_EQ(root.child(0).len(), 47u);
    EXPECT_EQ(root.child(1).len(), 49u);
    EXPECT_FALSE(root.bitmap(0).contains(95));
    EXPECT_TRUE(root.bitmap(1).contains(95));
    tree.verify();
}

TEST(RangedBTreeSplit, FullChildSplitsOnlyWhenAnInsertionReachesIt) {
    RangedBTree tree = ascending_tree(142);
    NodeView root = tree.root();
    ASSERT_EQ(root.len(), 2u);
    ASSERT_EQ(root.child(1).len(), 95u);
    ASSERT_EQ(root.child(1).offset(), 0u);
    const SortKey first_key = root.entry_key(0);

    // Below every key: enters the first child, leaves the first key alone.
    tree.insert(I(-5), 1000);
    EXPECT_EQ(tree.root().len(), 2u);
    EXPECT_TRUE(tree.root().entry_key(0) == first_key);
    EXPECT_TRUE(tree.root().child(0).entry_key(0) == entry_key_of(I(-5), 1000));
    EXPECT_TRUE(tree.root().bitmap(0).contains(1000));

    tree.insert(I(142), 142);
    root = tree.root();
    ASSERT_EQ(root.len(), 3u);
    EXPECT_EQ(root.child(1).len(), 47u);
    EXPECT_EQ(root.child(1).offset(), 24u);
    EXPECT_EQ(root.child(2).len(), 49u);
    EXPECT_EQ(root.child(2).offset(), 24u);
    EXPECT_TRUE(root.entry_key(2) == entry_key_of(I(94), 94));
    EXPECT_EQ(root.bitmap(1).to_vector(), id_span(47, 93));
    EXPECT_EQ(root.bitmap(2).to_vector(), id_span(94, 142));
    tree.verify();
}

// The first key of the root is never lowered, so once the first child splits
// below it, the new separator sorts before the first key.
TEST(RangedBTreeSplit, FirstChildSplitsBelowItsUnloweredKey) {
    RangedBTree tree = ascending_tree(200);
    const SortKey first_key = tree.root().entry_key(0);
    const std::size_t children = tree.root().len();
    for (int k = 1; k <= 150; ++k) tree.insert(I(-k), static_cast<ItemId>(1000 + k));

    NodeView root = tree.root();
    ASSERT_GT(root.len(), children);
    EXPECT_TRUE(root.entry_key(0) == first_key);
    EXPECT_TRUE(root.entry_key(1) < first_key);
    tree.verify();
    EXPECT_EQ(tree.range(Bound::unbounded(), Bound::excluded(I(-100)), every_id()).to_vector(), id_span(1101, 1150));
    EXPECT_EQ(tree.range(Bound::included(I(-3)), Bound::included(I(1)), every_id()).to_vector(),
              (Ids{0, 1, 1001, 1002, 1003}));
    EXPECT_TRUE(tree.remove(I(-120), 1120));
    EXPECT_TRUE(tree.remove(I(0), 0));
    tree.verify();
    Bitmap around = tree.range(Bound::included(I(-121)), Bound::included(I(0)), every_id());
    EXPECT_EQ(around.cardinality(), 120u);
    EXPECT_FALSE(around.contains(1120));
    EXPECT_FALSE(around.contains(0));
}

TEST(RangedBTreeSplit, GrowsBeyondTwoLevels) {
    RangedBTree tree = ascending_tree(6000);
    ASSERT_FALSE(tree.root().child(0).is_leaf());
    EXPECT_EQ(subtree_ids(tree.root()), id_span(0, 5999));
    tree.verify();
}

// ---- equal values and repeated pairs ----

TEST(RangedBTreeEntries, EqualValuesAreOrderedById) {
    RangedBTree tree;
    tree.insert(F(5.0), 2);
    tree.insert(I(5), 1);
    tree.insert(F(-0.0), 9);
    tree.insert(I(0), 3);
    NodeView leaf = tree.root();
    ASSERT_EQ(leaf.len(), 4u);
    Ids order;
    for (std::size_t i = 0; i < 4; ++i) order.push_back(id_of(leaf.entry_key(i)));
    EXPECT_EQ(order, (Ids{3, 9, 1, 2}));
    EXPECT_TRUE(value_of(leaf.entry_key(1)) == I(0).sort_key());

    tree.insert(I(5), 2);  // the same pair as Float 5.0 with id 2
    EXPECT_EQ(tree.size(), 4u);
    EXPECT_TRUE(tree.remove(I(0), 9));  // removes the Float -0.0 pair
    EXPECT_EQ(tree.range(Bound::included(I(0)), Bound::included(I(5)), every_id()).to_vector(), (Ids{1, 2, 3}));
    tree.verify();
}

TEST(RangedBTreeEntries, RepeatedInsertOfAStoredPairChangesNothing) {
    RangedBTree tree = ascending_tree(200);
    const std::size_t child_len = tree.root().child(1).len();
    const SortKey separator = tree.root().entry_key(1);
    ASSERT_TRUE(separator == entry_key_of(I(47), 47));

    tree.insert(I(47), 47);    // equals a separator and its entry
    tree.insert(F(120.0), 120);  // equals an entry inside a leaf
    EXPECT_EQ(tree.size(), 200u);
    EXPECT_EQ(tree.root().child(1).len(), child_len);
    tree.verify();
}

TEST(RangedBTreeEntries, RemovedSeparatorPairReturnsToItsChild) {
    RangedBTree tree = ascending_tree(200);
    const SortKey separator = tree.root().entry_key(1);
    const std::size_t lower_len = tree.root().child(0).len();

    ASSERT_TRUE(tree.remove(I(47), 47));
    EXPECT_TRUE(tree.root().entry_key(1) == separator);  // separators outlive their entries
    EXPECT_FALSE(tree.root().bitmap(1).contains(47));
    EXPECT_FALSE(tree.range(Bound::included(I(47)), Bound::included(I(47)), every_id()).contains(47));
    tree.verify();

    tree.insert(I(47), 47);
    EXPECT_TRUE(tree.root().child(1).entry_key(0) == separator);
    EXPECT_EQ(tree.root().child(0).len(), lower_len);
    EXPECT_TRUE(tree.root().bitmap(1).contains(47));
    tree.verify();
}

// The separator of a split is the upper half's first entry, so a repeated
// insertion of exactly that pair must go to the upper half, where it is stored.
TEST(RangedBTreeEntries, RepeatedInsertOfTheSplitPointStaysSingle) {
    RangedBTree tree = ascending_tree(142);
    ASSERT_EQ(tree.root().child(1).len(), 95u);
    tree.insert(I(94), 94);
    ASSERT_EQ(tree.root().len(), 3u);
    EXPECT_TRUE(tree.root().entry_key(2) == entry_key_of(I(94), 94));
    EXPECT_EQ(tree.size(), 142u);
    tree.verify();
    EXPECT_TRUE(tree.remove(I(94), 94));
    EXPECT_FALSE(tree.remove(I(94), 94));
    tree.verify();
}

// ---- removal ----

struct LeafRemoval {
    const char* name;
    std::int64_t removed;
    std::int64_t kept;
    std::size_t offset;
};

TEST(RangedBTreeRemove, ShiftsTheSmallerSideOfTheLeaf) {
    const LeafRemoval cases[] = {{"larger", 2, 1, 48}, {"smaller", 1, 2, 49}};
    for (const LeafRemoval& c : cases) {
        SCOPED_TRACE(c.name);
        RangedBTree tree;
        tree.insert(I(1), 1);
        tree.insert(I(2), 2);
        ASSERT_EQ(tree.root().offset(), 48u);
        EXPECT_TRUE(tree.remove(I(c.removed), static_cast<ItemId>(c.removed)));
        EXPECT_EQ(tree.root().offset(), c.offset);
        ASSERT_EQ(tree.root().len(), 1u);
        EXPECT_TRUE(tree.root().entry_key(0) == entry_key_of(I(c.kept), static_cast<ItemId>(c.kept)));
        tree.verify();
    }
}

TEST(RangedBTreeRemove, AbsentPairsAreReportedAndLeaveTheTreeAlone) {
    RangedBTree empty;
    EXPECT_FALSE(empty.remove(I(1), 1));

    RangedBTree tree = ascending_tree(200);
    EXPECT_FALSE(tree.remove(I(5), 6));     // stored value, other id
    EXPECT_FALSE(tree.remove(F(5.5), 5));   // stored id, other value
    EXPECT_FALSE(tree.remove(I(-1), 0));    // below everything
    EXPECT_FALSE(tree.remove(I(1000), 1));  // above everything
    EXPECT_EQ(tree.size(), 200u);
    tree.verify();
}

TEST(RangedBTreeRemove, EmptiedLeavesStayAndAreReused) {
    RangedBTree leaf_only;
    leaf_only.insert(I(1), 1);
    ASSERT_TRUE(leaf_only.remove(I(1), 1));
    EXPECT_EQ(leaf_only.root().len(), 0u);
    EXPECT_TRUE(leaf_only.range(Bound::unbounded(), Bound::unbounded(), every_id()).is_empty());
    leaf_only.insert(I(3), 3);
    EXPECT_EQ(leaf_only.root().len(), 1u);
    leaf_only.verify();

    RangedBTree tree = ascending_tree(200);
    const SortKey first_key = tree.root().entry_key(0);
    for (int v = 0; v < 47; ++v) ASSERT_TRUE(tree.remove(I(v), static_cast<ItemId>(v)));
    EXPECT_EQ(tree.root().child(0).len(), 0u);
    EXPECT_TRUE(tree.root().bitmap(0).is_empty());
    tree.verify();
    EXPECT_TRUE(tree.range(Bound::unbounded(), Bound::included(I(46)), every_id()).is_empty());
    EXPECT_EQ(tree.range(Bound::unbounded(), Bound::unbounded(), every_id()).to_vector(), id_span(47, 199));

    tree.insert(I(5), 5);
    EXPECT_EQ(tree.root().child(0).len(), 1u);
    EXPECT_TRUE(tree.root().entry_key(0) == first_key);
    tree.verify();
}

// ---- range search ----

// Value 5 is held by 300 ids, more than fit in one leaf, so entries of value 5
// spread over several children; other values surround it, with zeros of both
// kinds. Inserted in a shuffled order so splits fall at arbitrary ids.
class RangedBTreeRange : public testing::Test {
protected:
    struct Pair {
        NumericKey value;
        ItemId id;
    };

    void SetUp() override {
        auto add = [&](NumericKey value, int count) {
            for (int i = 0; i < count; ++i) pairs_.push_back({value, static_cast<ItemId>(pairs_.size())});
        };
        add(I(5), 150);
        add(F(5.0), 150);
        for (NumericKey v : {I(3), F(2.5), I(4), F(5.5), I(6), I(7), F(-1.5)}) add(v, 50);
        add(I(0), 10);
        add(F(0.0), 10);
        add(F(-0.0), 10);
        std::shuffle(pairs_.begin(), pairs_.end(), std::mt19937(7));
        for (const Pair& p : pairs_) tree_.insert(p.value, p.id);
        tree_.verify();
    }

    Ids expected(const Bound& lower, const Bound& upper, const Bitmap& candidates) const {
        Ids out;
        for (const Pair& p : pairs_) {
            if (within(p.value.sort_key(), lower, upper) && candidates.contains(p.id)) out.push_back(p.id);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // The root positions of separators of value `v`: the first and the last.
    std::pair<std::size_t, std::size_t> separators_of(NumericKey v) const {
        NodeView root = tree_.root();
        std::size_t first = root.len(), last = root.len();
        for (std::size_t i = 0; i < root.len(); ++i) {
            if (value_of(root.entry_key(i)) != v.sort_key()) continue;
            if (first == root.len()) first = i;
            last = i;
        }
        return {first, last};
    }

    bool child_holds(std::size_t position, const std::function<bool(SortKey)>& value_test) const {
        for (const Pair& p : pairs_) {
            if (tree_.root().bitmap(position).contains(p.id) && value_test(p.value.sort_key())) return true;
        }
        return false;
    }

    std::vector<Pair> pairs_;
    RangedBTree tree_;
};

TEST_F(RangedBTreeRange, FixtureSpreadsValueFiveOverSeveralChildren) {
    const SortKey five = I(5).sort_key();
    auto [first, last] = separators_of(I(5));
    ASSERT_LT(first, last) << "value 5 should head several children";
    ASSERT_GT(first, 0u);
    EXPECT_TRUE(child_holds(first - 1, [&](SortKey v) { return v == five; }))
        << "the child before the first separator of value 5 should hold entries of value 5";
    EXPECT_TRUE(child_holds(last, [&](SortKey v) { return v > five; }))
        << "the child of the last separator of value 5 should hold larger values too";
}

struct RangeCase {
    const char* name;
    Bound lower;
    Bound upper;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class RangedBTreeRangeCases : public RangedBTreeRange, public testing::WithParamInterface<RangeCase> {};

TEST_P(RangedBTreeRangeCases, MatchesTheEntriesBetweenTheBounds) {
    const RangeCase& c = GetParam();
    Bitmap all = every_id();
    Bitmap two_thirds;
    for (const Pair& p : pairs_) {
        if (p.id % 3 != 0) two_thirds.add(p.id);
    }
    for (const Bitmap* candidates : {&all, &two_thirds}) {
        SCOPED_TRACE(candidates == &all ? "all candidates" : "two thirds of the ids");
        EXPECT_EQ(tree_.range(c.lower, c.upper, *candidates).to_vector(), expected(c.lower, c.upper, *candidates));
    }
}

const RangeCase RANGE_CASES[] = {
    {"GeFive", Bound::included(I(5)), Bound::unbounded()},
    {"GtFive", Bound::excluded(I(5)), Bound::unbounded()},
    {"LeFive", Bound::unbounded(), Bound::included(I(5))},
    {"LtFive", Bound::unbounded(), Bound::excluded(I(5))},
    {"GtFiveAsFloat", Bound::excluded(F(5.0)), Bound::unbounded()},
    {"BtFiveFive", Bound::included(I(5)), Bound::included(F(5.0))},
    {"BtThreeThree", Bound::included(I(3)), Bound::included(I(3))},
    {"GeTwoPointFive", Bound::included(F(2.5)), Bound::unbounded()},
    {"LeZero", Bound::unbounded(), Bound::included(I(0))},
    {"BtZeroZero", Bound::included(F(-0.0)), Bound::included(F(0.0))},
    {"ExcludedBetweenValues", Bound::excluded(F(4.5)), Bound::excluded(F(5.75))},
    {"ExcludedBothSidesOfFive", Bound::excluded(I(4)), Bound::excluded(I(6))},
    {"BelowEverything", Bound::unbounded(), Bound::excluded(I(-100))},
    {"AboveEverything", Bound::excluded(I(100)), Bound::unbounded()},
    {"Everything", Bound::unbounded(), Bound::unbounded()},
    {"BtSevenThree", Bound::included(I(7)), Bound::included(I(3))},
    {"BtFiveFiveExcludedLower", Bound::excluded(I(5)), Bound::included(I(5))},
};

INSTANTIATE_TEST_SUITE_P(Bounds, RangedBTreeRangeCases, testing::ValuesIn(RANGE_CASES),
                         [](const testing::TestParamInfo<RangeCase>& p) { return p.param.name; });

TEST_F(RangedBTreeRange, ReversedBoundsGiveNothing) {
    EXPECT_TRUE(tree_.range(Bound::included(I(7)), Bound::included(I(3)), every_id()).is_empty());
    EXPECT_TRUE(tree_.range(Bound::excluded(I(5)), Bound::excluded(I(5)), every_id()).is_empty());
}

TEST_F(RangedBTreeRange, CandidatesFilterBoundaryLeavesAndWholeChildren) {
    auto [first, last] = separators_of(I(5));
    ASSERT_LT(first + 1, last) << "a child should lie wholly inside the range";
    const std::size_t whole = first + 1;  // every entry has value 5
    const Bound lower = Bound::included(I(4)), upper = Bound::included(I(6));

    Bitmap candidates = every_id();
    Ids excluded;
    for (const Pair& p : pairs_) {
        if (p.id % 3 == 0) {
            candidates.remove(p.id);
            excluded.push_back(p.id);
        }
    }
    ASSERT_TRUE(tree_.root().bitmap(whole).intersects(Bitmap::of(excluded)));
    Bitmap result = tree_.range(lower, upper, candidates);
    EXPECT_FALSE(result.intersects(Bitmap::of(excluded)));
    EXPECT_EQ(result.to_vector(), expected(lower, upper, candidates));
    EXPECT_TRUE(tree_.range(lower, upper, Bitmap()).is_empty());
}

TEST_F(RangedBTreeRange, RemovedPairLeavesTheBitmapOfAWholeChild) {
    auto [first, last] = separators_of(I(5));
    ASSERT_LT(first + 1, last);
    const std::size_t whole = first + 1;
    const ItemId victim = tree_.root().bitmap(whole).to_vector().back();
    auto it = std::find_if(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.id == victim; });
    ASSERT_TRUE(tree_.remove(it->value, it->id));
    pairs_.erase(it);

    EXPECT_FALSE(tree_.root().bitmap(whole).contains(victim));
    const Bound lower = Bound::included(I(4)), upper = Bound::included(I(6));
    Bitmap result = tree_.range(lower, upper, every_id());
    EXPECT_FALSE(result.contains(victim));
    EXPECT_EQ(result.to_vector(), expected(lower, upper, every_id()));
    tree_.verify();
}

TEST(RangedBTreeRangeLeaf, RootLeafIsScannedAndFiltered) {
    RangedBTree tree;
    for (int v = 0; v < 10; ++v) tree.insert(I(v % 5), static_cast<ItemId>(v));
    EXPECT_EQ(tree.range(Bound::included(I(1)), Bound::excluded(I(3)), Bitmap::of({1, 2, 6})).to_vector(),
              (Ids{1, 2, 6}));
    EXPECT_EQ(tree.range(Bound::excluded(I(1)), Bound::included(I(3)), Bitmap::of({1, 2, 3, 7, 8})).to_vector(),
              (Ids{2, 3, 7, 8}));
}

// ---- verification and internal failures ----

struct Corruption {
    const char* name;
    int tree_size;
    std::function<void(RangedBTree&)> corrupt;
    std::function<void(RangedBTree&)> operation;  // empty: verify()
    const char* message;
};

void PrintTo(const Corruption& c, std::ostream* os) { *os << c.name; }

class RangedBTreeCorruption : public testing::TestWithParam<Corruption> {};

TEST_P(RangedBTreeCorruption, IsReportedByName) {
    const Corruption& c = GetParam();
    RangedBTree tree = ascending_tree(c.tree_size);
    tree.verify();
    c.corrupt(tree);
    expect_failure([&] { c.operation ? c.operation(tree) : tree.verify(); }, c.message);
}

const Corruption CORRUPTIONS[] = {
    {"StrayIdInBitmap", 200, [](RangedBTree& t) { Access::bitmap(t, 0)->add(999999); }, {},
     "child bitmap differs from the ids of its subtree"},
    {"MissingIdInBitmap", 200, [](RangedBTree& t) { Access::bitmap(t, 2)->remove(100); }, {},
     "child bitmap differs from the ids of its subtree"},
    {"EntriesOutOfOrder", 200,
     [](RangedBTree& t) { std::swap(Access::leaf_entry(t, 0, 3), Access::leaf_entry(t, 0, 4)); }, {},
     "entry keys do not strictly increase within a node"},
    {"ChildlessSlotInWindow", 200, [](RangedBTree& t) { Access::child(t, 1).reset(); }, {},
     "used slot without a child"},
    {"BitmaplessSlotInWindow", 200, [](RangedBTree& t) { Access::bitmap(t, 1).reset(); }, {},
     "used slot without a bitmap"},
    {"BitmapOutsideWindow", 200,
     [](RangedBTree& t) { Access::root(t).bitmaps[Access::past_root_window(t)] = Bitmap(); }, {},
     "filled slot outside the window"},
    {"ChildOutsideWindow", 200,
     [](RangedBTree& t) { Access::root(t).children[Access::past_root_window(t)] = std::make_unique<Access::Leaf>(0); },
     {}, "filled slot outside the window"},
    {"WindowPastTheEnd", 200, [](RangedBTree& t) { Access::leaf(t, 0).offset = 90; }, {},
     "window extends past the end of the node"},
    {"EntryBelowItsSeparator", 200, [](RangedBTree& t) { Access::store(Access::leaf_entry(t, 1, 0), I(46), 47); },
     {}, "key below the separator of its subtree"},
    {"SeparatorAboveItsChild", 200, [](RangedBTree& t) { Access::store(Access::separator(t, 1), I(48), 48); },
     {}, "key below the separator of its subtree"},
    {"EntryBeyondTheNextSeparator", 200,
     [](RangedBTree& t) {
         auto& leaf = Access::leaf(t, 0);
         Access::store(leaf.entries[leaf.offset + leaf.len - 1], I(47), 48);
     },
     {}, "key not below the next separator of its subtree"},
    {"SizeOffByOne", 200, [](RangedBTree& t) { ++Access::size(t); }, {},
     "stored pair count differs from the size"},
    {"InsertMeetsMissingChild", 200, [](RangedBTree& t) { Access::child(t, 1).reset(); },
     [](RangedBTree& t) { t.insert(I(60), 5000); }, "Missing child"},
    {"RemoveMeetsMissingChild", 200, [](RangedBTree& t) { Access::child(t, 1).reset(); },
     [](RangedBTree& t) { t.remove(I(60), 60); }, "Missing child"},
    {"InsertMeetsMissingLeafBitmap", 200, [](RangedBTree& t) { Access::bitmap(t, 1).reset(); },
     [](RangedBTree& t) { t.insert(I(60), 5000); }, "Bitmap should be present for leaf"},
    {"InsertMeetsMissingInternalBitmap", 6000, [](RangedBTree& t) { Access::bitmap(t, 0).reset(); },
     [](RangedBTree& t) { t.insert(I(1), 5000); }, "Bitmap should be present for internal"},
    {"SplitMeetsMissingBitmap", 142, [](RangedBTree& t) { Access::bitmap(t, 1).reset(); },
     [](RangedBTree& t) { t.insert(I(1000), 5000); }, "Bitmap must be initialized before split"},
};

INSTANTIATE_TEST_SUITE_P(Invariants, RangedBTreeCorruption, testing::ValuesIn(CORRUPTIONS),
                         [](const testing::TestParamInfo<Corruption>& p) { return p.param.name; });

TEST(RangedBTreeOwnership, MovedTreeKeepsWorking) {
    struct Holder {
        RangedBTree tree;
    };
    Holder a{ascending_tree(300)};
    Holder b = std::move(a);
    b.tree.insert(I(1000), 1000);
    EXPECT_TRUE(b.tree.remove(I(7), 7));
    EXPECT_EQ(b.tree.size(), 300u);
    b.tree.verify();
}

// ---- randomized comparison with an ordered-set model ----

// SpreadIds: one value per id, with ids far apart, so that a leaf's ids spread
// over many bitmap containers, as in a tree of millions of objects.
enum class IdUse { OneValuePerId, SharedIds, SpreadIds };
constexpr ItemId ID_STRIDE = 67;

// A tree and an ordered-set model of it, fed the same random pairs. Values
// repeat often (a pool of small numbers, zeros of both signs, infinities and
// NaNs) besides arbitrary Ints and Floats.
class ModelledTree {
protected:
    struct Pair {
        NumericKey value;
        ItemId id;
    };

    void start(std::uint64_t seed, IdUse ids) {
        rng_.seed(seed);
        id_use_ = ids;
        const double inf = std::numeric_limits<double>::infinity();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        pool_ = {I(0), F(0.0), F(-0.0), F(inf), F(-inf), F(nan), F(-nan), I(std::numeric_limits<std::int64_t>::min()),
                 I(std::numeric_limits<std::int64_t>::max())};
        for (int v = -30; v <= 30; ++v) pool_.push_back(I(v));
        for (int q = -40; q <= 40; ++q) pool_.push_back(F(q / 4.0));
    }

    NumericKey random_value() {
        std::uint64_t r = rng_();
        switch (rng_() % 8) {
            case 0: return I(static_cast<std::int64_t>(r));
            case 1: return F(std::bit_cast<double>(r));
            default: return pool_[r % pool_.size()];  // many equal values
        }
    }

    Bound random_bound() {
        NumericKey key = rng_() % 4 == 0 ? random_value() : pool_[rng_() % pool_.size()];
        switch (rng_() % 3) {
            case 0: return Bound::included(key);
            case 1: return Bound::excluded(key);
            default: return Bound::unbounded();
        }
    }

    void insert(const Pair& p) {
        tree_.insert(p.value, p.id);
        if (model_.emplace(entry_key_of(p.value, p.id), p.value).second) history_.push_back(p);
    }

    void insert_batch(const std::vector<Pair>& batch) {
        std::vector<SortKey> keys;
        for (const Pair& p : batch) {
            keys.push_back(entry_key_of(p.value, p.id));
            if (model_.emplace(keys.back(), p.value).second) history_.push_back(p);
        }
        tree_.insert_many(std::move(keys));
    }

    void remove(const Pair& p) {
        bool stored = model_.erase(entry_key_of(p.value, p.id)) > 0;
        ASSERT_EQ(tree_.remove(p.value, p.id), stored) << describe(p.value) << " id " << p.id;
    }

    // A pair to insert: new, stored already, or stored and removed earlier.
    // With one value per id every new pair takes a fresh id; otherwise ids
    // come from a small range, so most ids are paired with several values.
    Pair next_pair() {
        if (!history_.empty() && rng_() % 5 == 0) return history_[rng_() % history_.size()];
        if (id_use_ == IdUse::SharedIds) return {random_value(), static_cast<ItemId>(rng_() % 3000)};
        if (id_use_ == IdUse::SpreadIds) return {random_value(), next_id_++ * ID_STRIDE};
        return {random_value(), next_id_++};
    }

    // `count` pairs from next_pair and, on top, one repeat of them in ten,
    // all shuffled.
    std::vector<Pair> random_batch(std::size_t count) {
        std::vector<Pair> batch;
        for (std::size_t i = 0; i < count; ++i) batch.push_back(next_pair());
        for (std::size_t i = 0; i < count / 10; ++i) batch.push_back(batch[rng_() % count]);
        std::shuffle(batch.begin(), batch.end(), rng_);
        return batch;
    }

    // Stored pairs in random order.
    std::vector<Pair> shuffled_stored() {
        std::vector<Pair> stored;
        for (const auto& [key, value] : model_) stored.push_back({value, id_of(key)});
        std::shuffle(stored.begin(), stored.end(), rng_);
        return stored;
    }

    // The ids of the model's pairs in the range, from a sorted copy of its
    // keys. Ids are marked in a bit per id up to `max_id`, then read in order.
    static Ids model_range(const std::vector<SortKey>& keys, ItemId max_id, const Bound& lower, const Bound& upper) {
        auto it = keys.begin();
        if (lower.kind == BoundKind::Included) it = std::lower_bound(it, keys.end(), lower.key.sort_key() << 32);
        if (lower.kind == BoundKind::Excluded) it = std::lower_bound(it, keys.end(), (lower.key.sort_key() + 1) << 32);
        std::vector<std::uint64_t> marks(max_id / 64 + 1);
        for (; it != keys.end(); ++it) {
            SortKey value = value_of(*it);
            if (upper.kind == BoundKind::Included && value > upper.key.sort_key()) break;
            if (upper.kind == BoundKind::Excluded && value >= upper.key.sort_key()) break;
            marks[id_of(*it) / 64] |= std::uint64_t(1) << (id_of(*it) % 64);
        }
        Ids out;
        for (std::size_t word = 0; word < marks.size(); ++word) {
            for (std::uint64_t bits = marks[word]; bits != 0; bits &= bits - 1) {
                out.push_back(static_cast<ItemId>(word * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
            }
        }
        return out;
    }

    // Verifies the tree and compares its size and both range overloads with
    // the model, over random bounds of every kind and random candidate sets.
    void check_phase(const std::string& phase) {
        SCOPED_TRACE("after " + phase);
        ASSERT_NO_THROW(tree_.verify());
        ASSERT_EQ(tree_.size(), model_.size());

        std::vector<SortKey> keys;
        keys.reserve(model_.size());
        for (const auto& entry : model_) keys.push_back(entry.first);
        ItemId max_id = id_use_ == IdUse::SharedIds ? 3000 : id_use_ == IdUse::SpreadIds ? next_id_ * ID_STRIDE : next_id_;
        Bitmap all = every_id(), half, sparse, none;
        for (ItemId id = 0; id <= max_id; ++id) {
            if (rng_() % 2) half.add(id);
            if (rng_() % 50 == 0) sparse.add(id);
        }
        const Bitmap* candidate_sets[] = {&all, &half, &sparse, &none};
        int mismatches = 0;
        for (int q = 0; q < 150 && mismatches < 3; ++q) {
            Bound lower = random_bound(), upper = random_bound();
            const Bitmap& candidates = *candidate_sets[rng_() % 4];
            Ids want_all = model_range(keys, max_id, lower, upper);
            Ids want;
            std::copy_if(want_all.begin(), want_all.end(), std::back_inserter(want),
                         [&](ItemId id) { return candidates.contains(id); });
            Ids got = tree_.range(lower, upper, candidates).to_vector();
            Ids got_all = tree_.range(lower, upper).to_vector();
            if (got != want || got_all != want_all) {
                ++mismatches;
                ADD_FAILURE() << "range " << describe(lower) << " .. " << describe(upper) << ": " << got.size()
                              << " ids, model " << want.size() << "; unrestricted " << got_all.size()
                              << " ids, model " << want_all.size();
            }
        }
    }

    std::mt19937_64 rng_;
    IdUse id_use_ = IdUse::OneValuePerId;
    std::vector<NumericKey> pool_;
    RangedBTree tree_;
    std::map<SortKey, NumericKey> model_;  // entry key -> value of every stored pair
    std::vector<Pair> history_;            // every pair ever stored
    ItemId next_id_ = 0;
};

struct RandomCase {
    const char* name;
    std::uint64_t seed;
    IdUse ids;
};

void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name << " (seed " << c.seed << ")"; }

class RangedBTreeRandom : public ModelledTree, public testing::TestWithParam<RandomCase> {
protected:
    void SetUp() override { start(GetParam().seed, GetParam().ids); }
};

TEST_P(RangedBTreeRandom, AgreesWithAnOrderedSetModel) {
    SCOPED_TRACE("seed " + std::to_string(GetParam().seed));

    for (int i = 0; i < 25000; ++i) insert(next_pair());
    check_phase("filling");

    for (int i = 0; i < 15000; ++i) {
        Pair p = history_[rng_() % history_.size()];
        if (rng_() % 4 == 0) p.value = random_value();  // mostly absent
        ASSERT_NO_FATAL_FAILURE(remove(p));
    }
    check_phase("removing");

    for (int i = 0; i < 10000; ++i) insert(next_pair());
    check_phase("re-inserting");

    std::vector<Pair> stored = shuffled_stored();
    stored.resize(stored.size() - std::min<std::size_t>(stored.size(), 200));
    for (const Pair& p : stored) ASSERT_NO_FATAL_FAILURE(remove(p));
    check_phase("draining to 200 pairs");

    for (int i = 0; i < 2000; ++i) insert(next_pair());
    check_phase("refilling emptied leaves");
}

const RandomCase RANDOM_CASES[] = {
    {"OneValuePerId", 0x9e3779b97f4a7c15ull, IdUse::OneValuePerId},
    {"SharedIds", 0xd1b54a32d192ed03ull, IdUse::SharedIds},
    {"SpreadIds", 0x2545f4914f6cdd1dull, IdUse::SpreadIds},
};

INSTANTIATE_TEST_SUITE_P(Seeds, RangedBTreeRandom, testing::ValuesIn(RANDOM_CASES),
                         [](const testing::TestParamInfo<RandomCase>& p) { return p.param.name; });

// ---- batches ----

constexpr std::size_t LEAF_FILL = RangedBTree::BULK_LEAF_FILL;
constexpr std::size_t INTERNAL_FILL = RangedBTree::BULK_INTERNAL_FILL;

std::size_t centered(std::size_t len) { return (RangedBTree::NODE_CAPACITY - len) / 2; }

struct BulkShape {
    std::vector<std::size_t> leaf_lens;  // left to right
    std::size_t height = 0;               // levels, the root's included
};

// Walks a bulk-built subtree, checking what only a bulk build promises: every
// window centered, internal nodes of 2 to INTERNAL_FILL children, and every
// separator the first entry key of its child's subtree. Returns that key of
// the whole subtree.
SortKey walk_bulk_shape(const NodeView& node, std::size_t depth, BulkShape& shape) {
    EXPECT_EQ(node.offset(), centered(node.len()));
    shape.height = std::max(shape.height, depth + 1);
    if (node.is_leaf()) {
        EXPECT_GT(node.len(), 0u);
        shape.leaf_lens.push_back(node.len());
        return node.len() > 0 ? node.entry_key(0) : SortKey(0);
    }
    EXPECT_GE(node.len(), 2u);
    EXPECT_LE(node.len(), INTERNAL_FILL);
    for (std::size_t i = 0; i < node.len(); ++i) {
        SortKey first = walk_bulk_shape(node.child(i), depth + 1, shape);
        EXPECT_TRUE(node.entry_key(i) == first) << "separator " << i << " is not its subtree's first entry key";
    }
    return node.entry_key(0);
}

// The tree of `pairs` distinct pairs has ceil(pairs / LEAF_FILL) leaves that
// differ in length by at most one (verify() checks that they share a depth).
BulkShape expect_bulk_shape(const RangedBTree& tree, std::size_t pairs) {
    BulkShape shape;
    walk_bulk_shape(tree.root(), 0, shape);
    EXPECT_EQ(shape.leaf_lens.size(), (pairs + LEAF_FILL - 1) / LEAF_FILL);
    auto [shortest, longest] = std::minmax_element(shape.leaf_lens.begin(), shape.leaf_lens.end());
    if (shortest != shape.leaf_lens.end()) {
        EXPECT_LE(*longest - *shortest, 1u);
        EXPECT_LE(*longest, LEAF_FILL);
    }
    return shape;
}

struct ShapeCase {
    std::size_t pairs;
    ItemId id_stride;
    std::size_t height;
    std::size_t root_len;  // entries of a root leaf, or children of an internal root
};

// Values 0..pairs-1 with ids of value * id_stride, given in descending order.
TEST(RangedBTreeBulkShape, LevelsAreCutEvenly) {
    constexpr std::size_t TWO_LEVELS = LEAF_FILL * INTERNAL_FILL;  // the most pairs two levels hold
    const ShapeCase cases[] = {
        {1, 1, 1, 1},
        {2, 1, 1, 2},
        {LEAF_FILL, 1, 1, LEAF_FILL},
        {LEAF_FILL + 1, 1, 2, 2},
        {2 * LEAF_FILL + 1, 1, 2, 3},
        {TWO_LEVELS, 1, 2, INTERNAL_FILL},
        {TWO_LEVELS + 1, 1, 3, 2},
        // 65 nodes of about 5,000 ids over 6 containers hold arrays; groups of
        // 16 of them hold bitsets with room to spare, groups of 8 not.
        {TWO_LEVELS * INTERNAL_FILL + 1, 1, 4, 5},
        // The same ids spread over 81 containers: even groups of 64 hold
        // arrays, so that level is grouped as wide as ever; the two nodes
        // above it (of 164k ids, arrays too) get a root of their own.
        {TWO_LEVELS * INTERNAL_FILL + 1, 16, 4, 2},
    };
    static_assert(RangedBTree::BULK_NARROW_FILL == 8);
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.pairs) + " pairs, id stride " + std::to_string(c.id_stride));
        std::vector<SortKey> keys;
        Ids ids;
        for (std::size_t v = c.pairs; v-- > 0;) {
            const auto id = static_cast<ItemId>(v) * c.id_stride;
            keys.push_back(entry_key_of(I(static_cast<std::int64_t>(v)), id));
            ids.push_back(id);
        }
        std::reverse(ids.begin(), ids.end());
        RangedBTree tree;
        tree.insert_many(keys);
        ASSERT_NO_THROW(tree.verify());
        EXPECT_EQ(tree.size(), c.pairs);
        BulkShape shape = expect_bulk_shape(tree, c.pairs);
        EXPECT_EQ(shape.height, c.height);
        EXPECT_EQ(tree.root().len(), c.root_len);
        EXPECT_EQ(tree.range(Bound::unbounded(), Bound::unbounded()).to_vector(), ids);
    }
}

struct BulkCase {
    const char* name;
    std::size_t pairs;   // pairs drawn for the batch, before its repeats
    IdUse ids;
    std::size_t height;  // of the tree built from it
};

void PrintTo(const BulkCase& c, std::ostream* os) { *os << c.name; }

class RangedBTreeBulk : public ModelledTree, public testing::TestWithParam<BulkCase> {
protected:
    void SetUp() override { start(0x6a09e667f3bcc908ull + GetParam().pairs, GetParam().ids); }

    // Random inserts and removals, two to one, removals mostly of stored pairs.
    void random_edits(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (history_.empty() || rng_() % 3 != 0) {
                insert(next_pair());
                continue;
            }
            Pair p = history_[rng_() % history_.size()];
            if (rng_() % 4 == 0) p.value = random_value();
            ASSERT_NO_FATAL_FAILURE(remove(p));
        }
    }
};

// A batch builds an empty tree; the tree then takes random edits and a second
// batch one pair at a time; emptied by removal it is built anew by a third.
TEST_P(RangedBTreeBulk, AgreesWithAnOrderedSetModel) {
    const std::size_t pairs = GetParam().pairs;
    // Enough to split many bulk-built leaves of the smaller trees.
    const std::size_t edits = std::min<std::size_t>(pairs, 20000) + 2000;

    insert_batch(random_batch(pairs));
    ASSERT_NO_FATAL_FAILURE(check_phase("building from a batch"));
    if (GetParam().ids != IdUse::SharedIds) {
        EXPECT_EQ(tree_.size(), pairs);
    }
    if (!model_.empty()) {
        EXPECT_EQ(expect_bulk_shape(tree_, model_.size()).height, GetParam().height);
    }

    ASSERT_NO_FATAL_FAILURE(random_edits(edits));
    ASSERT_NO_FATAL_FAILURE(check_phase("random edits"));

    insert_batch(random_batch(pairs / 2 + 100));
    ASSERT_NO_FATAL_FAILURE(check_phase("a batch into a filled tree"));

    for (const Pair& p : shuffled_stored()) ASSERT_NO_FATAL_FAILURE(remove(p));
    ASSERT_FALSE(tree_.root().is_leaf()) << "an emptied tree keeps its nodes";
    ASSERT_NO_FATAL_FAILURE(check_phase("removing every pair"));

    insert_batch(random_batch(pairs));
    ASSERT_NO_FATAL_FAILURE(check_phase("building the emptied tree from a batch"));
    if (!model_.empty()) expect_bulk_shape(tree_, model_.size());

    ASSERT_NO_FATAL_FAILURE(random_edits(edits));
    ASSERT_NO_FATAL_FAILURE(check_phase("random edits of the rebuilt tree"));
}

const BulkCase BULK_CASES[] = {
    {"Empty", 0, IdUse::OneValuePerId, 0},
    {"One", 1, IdUse::OneValuePerId, 1},
    {"Two", 2, IdUse::OneValuePerId, 1},
    {"BelowOneLeaf", LEAF_FILL - 1, IdUse::OneValuePerId, 1},
    {"OneLeaf", LEAF_FILL, IdUse::OneValuePerId, 1},
    {"PastOneLeaf", LEAF_FILL + 1, IdUse::OneValuePerId, 2},
    {"NodeCapacity", 96, IdUse::OneValuePerId, 2},
    {"PastNodeCapacity", 97, IdUse::OneValuePerId, 2},
    {"ThreeLevels", LEAF_FILL * INTERNAL_FILL + 3, IdUse::OneValuePerId, 3},
    // Some pairs are drawn twice; the distinct ones still need three levels.
    {"ThreeLevelsSharedIds", LEAF_FILL * INTERNAL_FILL + 1000, IdUse::SharedIds, 3},
    // Its 20 nodes of 5,000 ids (over 2 containers) are grouped by eight.
    {"Large", 100000, IdUse::OneValuePerId, 4},
    {"LargeSharedIds", 100000, IdUse::SharedIds, 3},
    // Each leaf's eighty ids spread over some eighty containers.
    {"LargeSpreadIds", 100000, IdUse::SpreadIds, 3},
};

INSTANTIATE_TEST_SUITE_P(Batches, RangedBTreeBulk, testing::ValuesIn(BULK_CASES),
                         [](const testing::TestParamInfo<BulkCase>& p) { return p.param.name; });

// Node by node: windows, keys, bitmaps.
void expect_same_nodes(const NodeView& a, const NodeView& b) {
    ASSERT_EQ(a.is_leaf(), b.is_leaf());
    ASSERT_EQ(a.offset(), b.offset());
    ASSERT_EQ(a.len(), b.len());
    for (std::size_t i = 0; i < a.len(); ++i) {
        ASSERT_TRUE(a.entry_key(i) == b.entry_key(i)) << "position " << i;
        if (a.is_leaf()) continue;
        ASSERT_TRUE(a.bitmap(i) == b.bitmap(i)) << "position " << i;
        ASSERT_NO_FATAL_FAILURE(expect_same_nodes(a.child(i), b.child(i)));
    }
}

// A filled tree takes a batch exactly as the same insertions one by one, in
// the batch's order: same splits, same windows.
TEST(RangedBTreeBulkInsert, FilledTreeTakesABatchAsSingleInsertions) {
    struct Pair {
        NumericKey value;
        ItemId id;
    };
    std::mt19937_64 rng(11);
    std::vector<Pair> batch;
    for (int i = 0; i < 3000; ++i) {
        NumericKey value = rng() % 2 ? I(static_cast<std::int64_t>(rng() % 500) - 250) : F((rng() % 400) / 8.0 - 25);
        batch.push_back({value, static_cast<ItemId>(rng() % 2000)});
        if (i % 7 == 0) batch.push_back(batch[rng() % batch.size()]);  // repeated within the batch
    }
    for (int v = 0; v < 300; v += 5) batch.push_back({I(v), static_cast<ItemId>(v)});  // stored already

    RangedBTree by_batch = ascending_tree(300), one_by_one = ascending_tree(300);
    std::vector<SortKey> keys;
    for (const Pair& p : batch) keys.push_back(entry_key_of(p.value, p.id));
    by_batch.insert_many(keys);
    for (const Pair& p : batch) one_by_one.insert(p.value, p.id);
    EXPECT_EQ(by_batch.size(), one_by_one.size());
    ASSERT_NO_THROW(by_batch.verify());
    expect_same_nodes(by_batch.root(), one_by_one.root());
}

}  // namespace

// Allocation failures on demand, for the batch build: once armed, the test
// binary's operator new counts down and throws when the count reaches zero,
// then disarms itself.
namespace {
std::atomic<long> allocations_before_failure{-1};
}  // namespace

}  // namespace quillmarsh

// Kept out of line: inlined into their callers, they would pair a new with a
// free() in the compiler's eyes.
[[gnu::noinline]] void* operator new(std::size_t size) {
    long left = quillmarsh::allocations_before_failure.load(std::memory_order_relaxed);
    if (left >= 0) {
        quillmarsh::allocations_before_failure.store(left - 1, std::memory_order_relaxed);
        if (left == 0) throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quillmarsh {
namespace {

struct EmptyTree {
    const char* name;
    std::function<RangedBTree()> make;
};

// Whichever allocation of a bulk build fails, the tree is left as it was:
// empty, and (when it was emptied by removal) with its old nodes.
TEST(RangedBTreeBulkInsert, FailedAllocationLeavesTheTreeEmpty) {
    const EmptyTree trees[] = {
        {"new tree", [] { return RangedBTree(); }},
        {"emptied tree",
         [] {
             RangedBTree tree = ascending_tree(5000);
             for (int v = 0; v < 5000; ++v) tree.remove(I(v), static_cast<ItemId>(v));
             return tree;
         }},
    };
    std::vector<SortKey> keys;
    for (ItemId id = 0; id < 5000; ++id) keys.push_back(entry_key_of(I((id * 7919) % 1000), id));

    for (const EmptyTree& t : trees) {
        SCOPED_TRACE(t.name);
        RangedBTree tree = t.make();
        const bool root_was_leaf = tree.root().is_leaf();
        const std::size_t root_len = tree.root().len();
        long failures = 0;
        for (long allowed = 0;; ++allowed) {
            std::vector<SortKey> batch = keys;
            allocations_before_failure.store(allowed);
            try {
                tree.insert_many(std::move(batch));
                allocations_before_failure.store(-1);
                break;
            } catch (const std::bad_alloc&) {
                allocations_before_failure.store(-1);
            }
            ++failures;
            ASSERT_EQ(tree.size(), 0u) << "after " << allowed << " allocations";
            ASSERT_NO_THROW(tree.verify());
            ASSERT_EQ(tree.root().is_leaf(), root_was_leaf);
            ASSERT_EQ(tree.root().len(), root_len);
            ASSERT_TRUE(tree.range(Bound::unbounded(), Bound::unbounded()).is_empty());
        }
        // Nodes come from pooled regions, mapped a few at a time, except
        // where the pools hand every block to the global allocator (under
        // the sanitizer): there the failures reach each leaf's allocation.
        const long leaves = static_cast<long>((keys.size() + LEAF_FILL - 1) / LEAF_FILL);
        if (!POOLS_IN_USE) {
            EXPECT_GT(failures, leaves) << "every leaf is allocated on its own";
        }
        ASSERT_NO_THROW(tree.verify());
        EXPECT_EQ(tree.size(), keys.size());
        expect_bulk_shape(tree, keys.size());
        EXPECT_EQ(tree.range(Bound::included(I(10)), Bound::excluded(I(12))).cardinality(), 10u);
    }
}

}  // namespace
}  // namespace quillmarsh

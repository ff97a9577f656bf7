// HybridSet: forms, conversion at the fifth id, and the union/intersection tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "hybrid_set.h"
#include "expect_failure.h"

namespace quillmarsh {
namespace {

using Form = HybridSet::Form;
using Ids = std::vector<ItemId>;

// Gives each form a word, so that a failed comparison in expect_shape and the SCOPED_TRACE lines
// show a name and not a bare enum value. The final return covers a value outside the three
// enumerators.
const char* form_name(Form f) {
    switch (f) {
        case Form::Empty: return "Empty";
        case Form::Small: return "Small";
        case Form::Bitmap: return "Bitmap";
    }
    return "?";
}

// A set described by its form and ids: stored order for Small, any order otherwise.
struct Shape {
    Form form;
    // For a Small shape this is both the order of insertion in make and the stored order that
    // expect_shape demands. Ids must not repeat, because expect_shape compares their number with
    // len().
    Ids ids;
};

// Builds a real set in exactly the form the shape names. A Small shape may hold at most four ids:
// a fifth distinct one would turn the set into a Bitmap while it is being built.
HybridSet make(const Shape& shape) {
    switch (shape.form) {
        case Form::Empty: return HybridSet();
        case Form::Small: {
            // Starts from empty_small() because a default-constructed set is in the Empty form,
            // whose insert throws.
            HybridSet s = HybridSet::empty_small();
            for (ItemId id : shape.ids) s.insert(id);
            return s;
        }
        // Goes through from_bitmap and not through inserts, so that even B({}) or B({2}) has the
        // Bitmap form, which inserting fewer than five ids would not give.
        case Form::Bitmap: return HybridSet::from_bitmap(Bitmap::of(shape.ids));
    }
    return HybridSet();
}

// Collects the ids through for_each and sorts them, so that content can be compared across forms
// whatever order they are visited in.
Ids sorted_ids(const HybridSet& s) {
    Ids out;
    s.for_each([&](ItemId id) { out.push_back(id); });
    std::sort(out.begin(), out.end());
    return out;
}

// Checks form and content; a Small set must also keep the expected order.
void expect_shape(const HybridSet& s, const Shape& expected) {
    // The std::string on one side makes this compare text and not two pointers. A failure leaves
    // only this function, before small_items() is read from a set of another form; a caller that
    // must stop too wraps the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(form_name(s.form()), std::string(form_name(expected.form)));
    if (expected.form == Form::Small) {
        Ids stored(s.small_items().begin(), s.small_items().end());
        EXPECT_EQ(stored, expected.ids);
    }
    Ids want = expected.ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted_ids(s), want);
    // Checked apart from the ids, since len() and for_each could disagree about how many entries
    // are in use.
    EXPECT_EQ(s.len(), want.size());
}

Shape E() { return {Form::Empty, {}}; }
// Keeps the ids as written, since their order is part of what a Small shape asserts: S({3, 1}) and
// S({1, 3}) are different expectations.
Shape S(Ids ids) { return {Form::Small, std::move(ids)}; }
Shape B(Ids ids) { return {Form::Bitmap, std::move(ids)}; }
// Both ends are included: span(1, 10) gives ten ids. `to` must lie below the largest ItemId,
// because the loop ends only when id has passed it.
Ids span(ItemId from, ItemId to) {
    Ids out;
    for (ItemId id = from; id <= to; ++id) out.push_back(id);
    return out;
}

// ---- the union and intersection tables ----

enum class Op { Unite, Intersect };

struct CombineCase {
    const char* name;
    Op op;
    Shape self;
    Shape other;
    Shape expected;
};

// GoogleTest finds this overload by argument lookup and prints the case's name in place of the raw
// bytes of the struct.
void PrintTo(const CombineCase& c, std::ostream* os) { *os << c.name; }

class HybridSetCombine : public testing::TestWithParam<CombineCase> {};

// Runs one row of the table: builds both operands afresh, combines them in place, then checks the
// form and content of self and that other still matches the shape it was built from.
TEST_P(HybridSetCombine, GivesTheTabledFormAndContent) {
    const CombineCase& c = GetParam();
    HybridSet self = make(c.self);
    const HybridSet other = make(c.other);
    if (c.op == Op::Unite) {
        self.unite(other);
    } else {
        self.intersect(other);
    }
    expect_shape(self, c.expected);
    expect_shape(other, c.other);  // only read
    if (c.op == Op::Intersect) {
        // The form that builds a new bitmap agrees, and reads both operands only.
        const HybridSet original = make(c.self);
        // intersection() returns a plain Bitmap, so only the ids can be compared, not the tabled
        // form. They are sorted because to_vector() is expected in ascending order.
        Ids want = c.expected.ids;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(original.intersection(other).to_vector(), want);
        expect_shape(original, c.self);
    }
}

// Uniting two Small sets adds up their counts before shared ids are dropped: {1, 2, 3} with {3, 4}
// counts 3 + 2 = 5 and becomes a Bitmap though only four ids are distinct, while {7, 9} with {9,
// 11} counts 4 and stays Small, self's ids first. An intersection with an Empty operand gives a
// Small set without ids; between the other forms it gives a Bitmap, even for one id or none.
const CombineCase COMBINE_CASES[] = {
    {"UniteEmptyEmpty", Op::Unite, E(), E(), E()},
    {"UniteEmptySmall", Op::Unite, E(), S({3, 1}), S({3, 1})},
    {"UniteEmptyBitmap", Op::Unite, E(), B({1, 2}), B({1, 2})},
    {"UniteSmallEmpty", Op::Unite, S({2, 1}), E(), S({2, 1})},
    {"UniteSmallSmallSharedId", Op::Unite, S({7, 9}), S({9, 11}), S({7, 9, 11})},
    {"UniteSmallSmallCombinedFour", Op::Unite, S({4, 1}), S({3, 2}), S({4, 1, 3, 2})},
    {"UniteSmallSmallCombinedFive", Op::Unite, S({1, 2, 3}), S({4, 5}), B({1, 2, 3, 4, 5})},
    {"UniteSmallSmallCombinedFiveFourDistinct", Op::Unite, S({1, 2, 3}), S({3, 4}), B({1, 2, 3, 4})},
    {"UniteSmallBitmap", Op::Unite, S({1, 9}), B({2, 3}), B({1, 2, 3, 9})},
    {"UniteSmallWithoutIdsBitmap", Op::Unite, S({}), B({2}), B({2})},
    {"UniteBitmapEmpty", Op::Unite, B({4}), E(), B({4})},
    {"UniteBitmapSmall", Op::Unite, B({1}), S({5, 6}), B({1, 5, 6})},
    {"UniteBitmapBitmap", Op::Unite, B({1, 2}), B({2, 3}), B({1, 2, 3})},
    {"UniteEmptyBitmapStaysBitmap", Op::Unite, B({}), S({}), B({})},

    {"IntersectEmptyEmpty", Op::Intersect, E(), E(), S({})},
    {"IntersectEmptySmall", Op::Intersect, E(), S({1}), S({})},
    {"IntersectEmptyBitmap", Op::Intersect, E(), B({1}), S({})},
    {"IntersectSmallEmpty", Op::Intersect, S({1, 2}), E(), S({})},
    {"IntersectSmallSmall", Op::Intersect, S({1, 2}), S({2, 3}), B({2})},
    {"IntersectSmallSmallDisjoint", Op::Intersect, S({1}), S({2}), B({})},
    {"IntersectSmallBitmap", Op::Intersect, S({2, 20}), B(span(1, 10)), B({2})},
    {"IntersectBitmapEmpty", Op::Intersect, B({1}), E(), S({})},
    {"IntersectBitmapSmall", Op::Intersect, B(span(1, 10)), S({2, 20}), B({2})},
    {"IntersectBitmapBitmap", Op::Intersect, B({1, 2, 3}), B({2, 3, 4}), B({2, 3})},
};

// The case name becomes part of the test's name, so it must be unique within the table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tables, HybridSetCombine, testing::ValuesIn(COMBINE_CASES),
                         [](const testing::TestParamInfo<CombineCase>& p) { return p.param.name; });

// Here the argument is the very object being changed. The result differs from the table for two
// separate sets: Small {1, 2} intersected with itself stays Small, where two distinct Small
// operands would give a Bitmap.
TEST(HybridSetCombineAliasing, SetCombinedWithItselfKeepsItsContent) {
    for (const Shape& shape : {S({1, 2}), B({1, 2, 3})}) {
        HybridSet united = make(shape);
        united.unite(united);
        expect_shape(united, shape);
        HybridSet intersected = make(shape);
        intersected.intersect(intersected);
        expect_shape(intersected, shape);
    }
}

TEST(HybridSetCombineCopies, EmptyUnitedWithBitmapCopiesIt) {
    HybridSet source = make(B({1, 2}));
    HybridSet copy;
    copy.unite(source);
    // Each side is now changed in its own way. Were the bitmap shared, the 3 would show up in
    // source or the 1 would vanish from copy.
    copy.insert(3);
    source.remove(1);
    expect_shape(copy, B({1, 2, 3}));
    expect_shape(source, B({2}));
}

// ---- single-set operations ----

// Ids spread over `containers` Roaring containers, `per_container` in each
// except the first, which holds `in_first`.
Ids spread(ItemId containers, ItemId per_container, ItemId in_first) {
    // A Roaring container covers 65536 consecutive ids, so c * 65536 starts container c. The step
    // of 7 keeps the ids inside it as long as there are at most 9363 of them. For example,
    // spread(2, 50, 3) gives 0, 7, 14 and then fifty ids from 65536 on, 53 in all.
    Ids out;
    for (ItemId c = 0; c < containers; ++c) {
        for (ItemId k = 0; k < (c == 0 ? in_first : per_container); ++k) out.push_back(c * 65536 + k * 7);
    }
    return out;
}

// The last row fixes how far the estimate may be off: the set holds 1 + 7 * 500 = 3501 ids, yet 8
// is expected, which equals the first container's single id times eight containers. What callers
// may rely on is that zero comes back only for a set without ids.
TEST(HybridSetEstimatedLen, ExactWhereCheapAndZeroOnlyWhenEmpty) {
    const struct {
        Shape shape;
        std::uint64_t expected;
    } cases[] = {
        {E(), 0},
        {S({}), 0},
        {S({5, 1}), 2},
        {B({}), 0},
        {B(spread(2, 50, 3)), 53},           // two containers: counted exactly
        {B(spread(8, 40, 40)), 320},         // even spread: the sample is exact
        {B(spread(8, 500, 1)), 8},           // uneven: a rough figure, never zero
    };
    for (const auto& c : cases) EXPECT_EQ(make(c.shape).estimated_len(), c.expected);
}

TEST(HybridSetForms, ConstructorsGiveTheirForms) {
    expect_shape(HybridSet(), E());
    expect_shape(HybridSet::empty_small(), S({}));
    expect_shape(HybridSet::single(42), S({42}));
    expect_shape(HybridSet::from_bitmap(Bitmap::of({7, 8})), B({7, 8}));
}

TEST(HybridSetInsert, FifthIdConvertsToBitmapAndRemovalNeverConvertsBack) {
    HybridSet s = HybridSet::empty_small();
    for (ItemId id : {1u, 2u, 3u, 4u}) s.insert(id);
    expect_shape(s, S({1, 2, 3, 4}));
    s.insert(3);  // held already: a full Small set must not convert
    expect_shape(s, S({1, 2, 3, 4}));
    s.insert(5);
    expect_shape(s, B({1, 2, 3, 4, 5}));
    // From here the set shrinks below five ids and at last to none, and must stay a Bitmap all the
    // way. is_empty() therefore has to answer from the content and not from the form.
    s.remove(5);
    s.remove(4);
    expect_shape(s, B({1, 2, 3}));
    for (ItemId id : {1u, 2u, 3u}) s.remove(id);
    expect_shape(s, B({}));
    EXPECT_TRUE(s.is_empty());
}

// Bulk insertion ends as the same insertions one by one would: the same
// form, the same ids, and the same container kinds (a container of many ids
// kept as a bitset).
struct InsertManyCase {
    const char* name;
    Shape start;
    // May repeat ids and may name ids that start already holds; both must count only once towards
    // the fifth.
    Ids added;
};

void PrintTo(const InsertManyCase& c, std::ostream* os) { *os << c.name; }

class HybridSetInsertMany : public testing::TestWithParam<InsertManyCase> {};

// Reads the type code of each container in the bitmap's table. A set without a bitmap gives an
// empty list, so two Small sets compare as equal here.
std::vector<std::uint8_t> container_kinds(const HybridSet& s) {
    const Bitmap* bitmap = s.bitmap_or_null();
    if (bitmap == nullptr) return {};
    const roaring_array_t& table = bitmap->raw()->high_low_container;
    return std::vector<std::uint8_t>(table.typecodes, table.typecodes + table.size);
}

// The set filled by single inserts serves as the expected result, which is why the table has no
// column for it. Container kinds are compared as well, because two bitmaps can hold the same ids
// in differently stored containers.
TEST_P(HybridSetInsertMany, EndsAsInsertingOneByOne) {
    const InsertManyCase& c = GetParam();
    HybridSet one_by_one = make(c.start);
    for (ItemId id : c.added) one_by_one.insert(id);
    HybridSet bulk = make(c.start);
    // The bulk call gets a copy of its own, so the shared table row stays as written whatever
    // happens to the list.
    Ids added = c.added;
    bulk.insert_many(added);
    Shape expected{one_by_one.form(), {}};
    if (expected.form == Form::Small) {
        // Taken in stored order and not sorted, so the bulk path must also append new ids in the
        // order a caller gave them.
        expected.ids.assign(one_by_one.small_items().begin(), one_by_one.small_items().end());
    } else {
        expected.ids = sorted_ids(one_by_one);
    }
    expect_shape(bulk, expected);
    EXPECT_EQ(container_kinds(bulk), container_kinds(one_by_one));
}

// Supplies ids in falling order, so that the bulk path meets a list that is not sorted already.
Ids descending(ItemId from, ItemId to) {
    Ids out = span(from, to);
    std::reverse(out.begin(), out.end());
    return out;
}

// Only distinct new ids count here, unlike in unite: {1, 2} given 3, 2, 3 ends with three ids and
// stays Small, though 2 + 3 is five. In the far-container row, 70000 lies in container 1, 1u << 20
// in container 16 and 1u << 31 in container 32768, so new containers must be added beyond those
// already present.
const InsertManyCase INSERT_MANY_CASES[] = {
    {"few_ids_and_repeats_keep_a_small_set", S({1, 2}), {3, 2, 3}},
    {"a_held_id_does_not_count_towards_the_fifth", S({1, 2, 3, 4}), {2, 4}},
    {"a_small_set_past_four_becomes_a_bitmap", S({1, 2, 3}), {9, 4, 4, 7, 1}},
    {"a_small_set_without_ids_takes_a_dense_container", S({}), descending(0, 2999)},
    {"a_bitmap_takes_repeats_held_ids_and_far_containers", B({5, 70000}), {70000, 3, 3, 1u << 20, 5, 1u << 31}},
    {"a_bitmap_container_turns_dense", B(span(0, 999)), descending(1000, 2499)},
    {"a_bitmap_takes_ids_in_order", B({1, 70000}), span(100, 3000)},
    {"nothing_added", B({8, 9}), {}},
};

INSTANTIATE_TEST_SUITE_P(Tables, HybridSetInsertMany, testing::ValuesIn(INSERT_MANY_CASES),
                         [](const testing::TestParamInfo<InsertManyCase>& p) { return p.param.name; });

TEST(HybridSetInsert, HeldIdLeavesSmallSetUnchanged) {
    HybridSet s = make(S({7, 9, 11}));
    s.insert(9);
    expect_shape(s, S({7, 9, 11}));
}

// Later ids close up over the gap: taking 1 out of 4, 1, 3, 2 must leave 4, 3, 2. Moving the last
// id into the hole would give 4, 2, 3 and fail.
TEST(HybridSetRemove, SmallRemovalKeepsOrderAndIgnoresAbsentIds) {
    HybridSet s = make(S({4, 1, 3, 2}));
    s.remove(1);
    expect_shape(s, S({4, 3, 2}));
    s.remove(99);
    expect_shape(s, S({4, 3, 2}));
    s.remove(2);
    s.remove(4);
    s.remove(3);
    expect_shape(s, S({}));
    EXPECT_TRUE(s.is_empty());
    EXPECT_FALSE(s.contains(4));
}

TEST(HybridSetContains, LooksOnlyAtTheUsedEntries) {
    HybridSet s = make(S({5, 6}));
    s.remove(6);  // 6 still sits in the array beyond len
    EXPECT_TRUE(s.contains(5));
    EXPECT_FALSE(s.contains(6));
    EXPECT_TRUE(make(B({6})).contains(6));
    EXPECT_FALSE(make(B({6})).contains(5));
}

// In the Empty form contains() and len() answer, while insert, insert_many, remove and even
// is_empty() throw. The two message texts differ and are compared exactly. The closing check shows
// that the refused calls left the set as it was.
TEST(HybridSetEmptyForm, RefusesChangesButReadsAsEmpty) {
    HybridSet s;
    EXPECT_FALSE(s.contains(0));
    EXPECT_EQ(s.len(), 0u);
    expect_failure([&] { s.insert(1); }, "not implemented");
    Ids ids{1, 2};
    expect_failure([&] { s.insert_many(ids); }, "not implemented");
    expect_failure([&] { s.remove(1); }, "not yet implemented");
    expect_failure([&] { (void)s.is_empty(); }, "not yet implemented");
    expect_shape(s, E());
}

TEST(HybridSetClone, IsIndependentInEveryForm) {
    for (const Shape& shape : {E(), S({1, 2}), B({1, 2, 3, 4, 5})}) {
        SCOPED_TRACE(form_name(shape.form));
        HybridSet original = make(shape);
        HybridSet copy = original.clone();
        expect_shape(copy, shape);
        // Insert and remove throw on the Empty form, so only the other two are changed. Both of
        // those shapes hold 1, so the removal takes out a real id.
        if (shape.form != Form::Empty) {
            copy.insert(100);
            copy.remove(1);
            expect_shape(original, shape);
        }
    }
}

TEST(HybridSetIntoBitmap, MovesABitmapSetsOwnBitmap) {
    Bitmap b = Bitmap::of({3, 4});
    // Noted before the move and only compared later. An equal address at the end proves that the
    // bitmap itself was passed along and not copied.
    const roaring_bitmap_t* raw = b.raw();
    HybridSet s = HybridSet::from_bitmap(std::move(b));
    Bitmap out = std::move(s).into_bitmap();
    EXPECT_EQ(out.raw(), raw);
    EXPECT_EQ(out.to_vector(), (Ids{3, 4}));
}

TEST(HybridSetIntoBitmap, BuildsBitmapsForTheOtherForms) {
    EXPECT_EQ(HybridSet().into_bitmap().to_vector(), Ids{});
    // The insertion order 9, 2 is lost on the way into a bitmap, which lists its ids in ascending
    // order.
    EXPECT_EQ(make(S({9, 2})).into_bitmap().to_vector(), (Ids{2, 9}));
}

TEST(HybridSetAddTo, UnitesIntoTargetInEveryForm) {
    for (const Shape& shape : {E(), S({1, 8}), B({2, 8, 300000})}) {
        SCOPED_TRACE(form_name(shape.form));
        Bitmap target = Bitmap::of({8, 50});
        make(shape).add_to(target);
        // The target already holds 8, and so do both shapes that have ids, so duplicates are
        // dropped after sorting: 1, 8 with 8, 50 gives 1, 8, 50.
        Ids want = shape.ids;
        want.insert(want.end(), {8, 50});
        std::sort(want.begin(), want.end());
        want.erase(std::unique(want.begin(), want.end()), want.end());
        EXPECT_EQ(target.to_vector(), want);
    }
}

// Small sets are stored padded with copies of their last id, and the other
// forms are told apart by a pattern no Small set produces. Ids that spell the
// markers of those forms (0 and 1) or fill a word (the largest id) must read
// back as what they are, through every count from four down to none.
struct SmallSequence {
    const char* name;
    // At most four ids and no repeats, since the test expects a Small set that grows by one with
    // each insertion.
    Ids ids;  // inserted in this order
};

void PrintTo(const SmallSequence& c, std::ostream* os) { *os << c.name; }

class HybridSetSmallIds : public testing::TestWithParam<SmallSequence> {};

TEST_P(HybridSetSmallIds, KeepFormOrderAndCountThroughInsertsAndRemovals) {
    // Between them these cover every id used in the sequences, so each step checks the ids held
    // and also those not yet inserted or already removed.
    const Ids probes = {0, 1, 2, 7, UINT32_MAX};
    auto expect_holds_exactly = [&](const HybridSet& s, const Ids& held) {
        for (ItemId probe : probes) {
            bool expected = std::find(held.begin(), held.end(), probe) != held.end();
            EXPECT_EQ(s.contains(probe), expected) << "id " << probe;
        }
    };
    HybridSet s = HybridSet::empty_small();
    Ids held;
    for (ItemId id : GetParam().ids) {
        s.insert(id);
        held.push_back(id);
        ASSERT_NO_FATAL_FAILURE(expect_shape(s, S(held)));
        expect_holds_exactly(s, held);
    }
    // Middle first, so that both the order and the padding are rewritten.
    while (!held.empty()) {
        // With four ids the third goes first: UINT32_MAX, 0, 1, 7 loses 1, then 0, then 7, then
        // UINT32_MAX.
        auto victim = held.begin() + static_cast<std::ptrdiff_t>(held.size() / 2);
        s.remove(*victim);
        held.erase(victim);
        ASSERT_NO_FATAL_FAILURE(expect_shape(s, S(held)));
        expect_holds_exactly(s, held);
    }
    // is_empty() throws on the Empty form, so an answer here also shows that the emptied set is
    // still Small and can take ids again.
    EXPECT_TRUE(s.is_empty());
    s.insert(GetParam().ids.back());
    expect_shape(s, S({GetParam().ids.back()}));
}

// The two-id rows come in both orders because the second id is removed first: ZeroOne passes
// through a set of only 0, OneZero through a set of only 1.
const SmallSequence SMALL_SEQUENCES[] = {
    {"Zero", {0}},
    {"One", {1}},
    {"Max", {UINT32_MAX}},
    {"ZeroOne", {0, 1}},
    {"OneZero", {1, 0}},
    {"OneZeroMax", {1, 0, UINT32_MAX}},
    {"MaxZeroOneSeven", {UINT32_MAX, 0, 1, 7}},
    {"SevenOneZeroTwo", {7, 1, 0, 2}},
};

INSTANTIATE_TEST_SUITE_P(Sequences, HybridSetSmallIds, testing::ValuesIn(SMALL_SEQUENCES),
                         [](const testing::TestParamInfo<SmallSequence>& p) { return p.param.name; });

TEST(HybridSetSmallIds, MarkerLikeIdsConvertAtTheFifthAndCombineAsTabled) {
    HybridSet s = make(S({1, 0, UINT32_MAX, 2}));
    s.insert(0);  // held already
    expect_shape(s, S({1, 0, UINT32_MAX, 2}));
    s.insert(3);
    expect_shape(s, B({0, 1, 2, 3, UINT32_MAX}));

    // The counts add up to 1 + 2 = 3, so the result stays Small; the shared 0 keeps its place and
    // 1 is appended.
    HybridSet united = make(S({0}));
    united.unite(make(S({1, 0})));
    expect_shape(united, S({0, 1}));
    HybridSet intersected = make(S({0, 1}));
    intersected.intersect(make(S({1})));
    expect_shape(intersected, B({1}));
}

// A moved-from set must stay usable: a Small one keeps its ids, a Bitmap one
// has handed its bitmap over and reads as Empty.
Shape after_move(const Shape& source) { return source.form == Form::Bitmap ? E() : source; }

TEST(HybridSetMove, ConstructionTakesTheContentAndLeavesAUsableSource) {
    for (const Shape& shape : {E(), S({3, 1}), B({1, 2, 300000})}) {
        SCOPED_TRACE(form_name(shape.form));
        HybridSet source = make(shape);
        // Stays null for the forms without a bitmap. For a Bitmap set the address must turn up
        // again in the moved-to set, which rules out a copy.
        const roaring_bitmap_t* raw = source.bitmap_or_null() ? source.bitmap_or_null()->raw() : nullptr;
        HybridSet moved(std::move(source));
        expect_shape(moved, shape);
        if (raw != nullptr) {
            EXPECT_EQ(moved.bitmap_or_null()->raw(), raw);
        }
        expect_shape(source, after_move(shape));
    }
}

// Runs all sixteen pairs of target and source, so that a target's old bitmap or ids are replaced
// by every kind of new content.
TEST(HybridSetMove, AssignmentReplacesEveryFormWithEveryForm) {
    const Shape shapes[] = {E(), S({3, 1}), S({1, 2, 3, 4}), B({1, 2, 300000})};
    for (const Shape& target_shape : shapes) {
        for (const Shape& source_shape : shapes) {
            SCOPED_TRACE(std::string(form_name(target_shape.form)) + " <- " + form_name(source_shape.form));
            HybridSet target = make(target_shape);
            HybridSet source = make(source_shape);
            target = std::move(source);
            expect_shape(target, source_shape);
            expect_shape(source, after_move(source_shape));
            // An Empty target would throw on insert. In the others 77 must reach the target alone;
            // for the four-id Small source it is the fifth id and converts the target, while the
            // source keeps its own four.
            if (source_shape.form != Form::Empty) {
                target.insert(77);  // the moved content is the target's own now
                EXPECT_TRUE(target.contains(77));
                EXPECT_FALSE(source.contains(77));
            }
        }
    }
}

TEST(HybridSetMove, SelfAssignmentKeepsTheContent) {
    for (const Shape& shape : {S({5, 6}), B({1, 2, 3, 4, 5})}) {
        SCOPED_TRACE(form_name(shape.form));
        HybridSet s = make(shape);
        // Moving through a second name keeps compilers from warning about a plain self-move.
        HybridSet& alias = s;
        s = std::move(alias);
        expect_shape(s, shape);
    }
}

}  // namespace
}  // namespace quillmarsh

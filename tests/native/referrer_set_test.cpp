// ReferrerSet against a std::set model, and sort_ids against std::sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "bitmap.h"
#include "referrer_set.h"

namespace quillmarsh {
namespace {

// Random inserts and removals go to a ReferrerSet and a std::set alike, and expect_same compares
// size, lowest id and contents, read from the list or the bitmap, whichever the set holds at the
// time. Another test walks one set across the list limit and back down. The sort tests hold
// sort_ids to the result of std::sort on random ids. Seeds are fixed, so a failing case repeats
// with the same standard library.
void expect_same(const ReferrerSet& s, const std::set<ItemId>& model) {
    // A failed ASSERT returns from this helper alone; the calling test carries on.
    ASSERT_EQ(s.size(), model.size());
    ASSERT_EQ(s.is_empty(), model.empty());
    if (!model.empty()) {
        EXPECT_EQ(s.lowest(), *model.begin());
    }
    if (s.bitmap_or_null() == nullptr) {
        auto listed = s.list();
        EXPECT_TRUE(std::equal(listed.begin(), listed.end(), model.begin(), model.end()));
    } else {
        EXPECT_TRUE(s.list().empty());
        EXPECT_EQ(s.bitmap_or_null()->to_vector(), std::vector<ItemId>(model.begin(), model.end()));
    }
}

struct RandomCase {
    const char* name;
    ItemId id_range;      // ids drawn from [0, id_range)
    int operations;
    double insert_share;  // the rest are removals
};

class ReferrerSetRandom : public ::testing::TestWithParam<RandomCase> {};

TEST_P(ReferrerSetRandom, FollowsTheModel) {
    const RandomCase& c = GetParam();
    std::mt19937 rng(7);
    // Both ends are inclusive, so id_range must be at least 1: zero would wrap to UINT32_MAX.
    std::uniform_int_distribution<ItemId> pick(0, c.id_range - 1);
    std::bernoulli_distribution inserting(c.insert_share);
    ReferrerSet s;
    std::set<ItemId> model;
    for (int i = 0; i < c.operations; ++i) {
        ItemId id = pick(rng);
        if (inserting(rng)) {
            s.insert(id);
            model.insert(id);
        } else {
            // The id is often absent, and removing it must then change nothing, as with erase on
            // the model.
            s.remove(id);
            model.erase(id);
        }
        ASSERT_EQ(s.contains(id), model.count(id) == 1) << "operation " << i;
        if (i % 97 == 0) expect_same(s, model);
    }
    expect_same(s, model);
    ReferrerSet copy = s.clone();
    // id_range itself is never drawn, so this insert is sure to change s, and shared storage would
    // show up in the copy.
    s.insert(c.id_range);  // the copy is independent
    expect_same(copy, model);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReferrerSetRandom,
    ::testing::Values(RandomCase{"few_ids_churning", 8, 2000, 0.5},
                      RandomCase{"stays_a_list", 200, 3000, 0.6},
                      RandomCase{"grows_into_a_bitmap", 5000, 4000, 0.8},
                      RandomCase{"whole_id_range", UINT32_MAX, 1500, 0.9}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ReferrerSet, MovesToABitmapPastTheListLimitAndStaysThere) {
    ReferrerSet s = ReferrerSet::single(0);
    // With the 0 above, the multiples of 3 bring the set to exactly LIST_LIMIT ids.
    for (ItemId id = 1; id < ReferrerSet::LIST_LIMIT; ++id) s.insert(id * 3);
    s.insert(3);  // a repeat changes nothing
    EXPECT_EQ(s.bitmap_or_null(), nullptr);
    EXPECT_EQ(s.size(), ReferrerSet::LIST_LIMIT);
    // 1 is no multiple of 3, so it is a new id, the first past the limit.
    s.insert(1);
    ASSERT_NE(s.bitmap_or_null(), nullptr);
    EXPECT_EQ(s.size(), ReferrerSet::LIST_LIMIT + 1);
    for (ItemId id = 1; id < ReferrerSet::LIST_LIMIT; ++id) s.remove(id * 3);
    // Two ids are left, few enough for a list, yet the bitmap must remain.
    EXPECT_NE(s.bitmap_or_null(), nullptr);
    expect_same(s, std::set<ItemId>{0, 1});
    s.remove(0);
    s.remove(1);
    EXPECT_TRUE(s.is_empty());
}

struct SortCase {
    const char* name;
    std::size_t count;
    ItemId largest;
    ItemId smallest = 0;
};

class SortIds : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortIds, MatchesStdSort) {
    const SortCase& c = GetParam();
    std::mt19937 rng(11);
    std::uniform_int_distribution<ItemId> pick(c.smallest, c.largest);
    std::vector<ItemId> ids(c.count);
    for (ItemId& id : ids) id = pick(rng);
    // The guard also keeps ids[1] in bounds for the cases of zero and one id.
    if (c.count > 2) ids[c.count / 2] = ids[1];  // a repeat survives sorting
    std::vector<ItemId> expected = ids;
    std::sort(expected.begin(), expected.end());
    sort_ids(ids);
    EXPECT_EQ(ids, expected);
}

// Counts 511 and 512 sit on either side of a size boundary, and the largest values 2000, 1 << 21
// and UINT32_MAX need 11, 22 and 32 bits.
INSTANTIATE_TEST_SUITE_P(Cases, SortIds,
                         ::testing::Values(SortCase{"empty", 0, 10}, SortCase{"one", 1, 10}, SortCase{"short", 511, 1u << 20},
                                           SortCase{"short_in_one_container", 300, 65535},
                                           SortCase{"few_values_repeating", 30, 10},
                                           SortCase{"short_in_a_high_window", 200, UINT32_MAX, UINT32_MAX - (1u << 20)},
                                           SortCase{"short_over_many_containers", 300, UINT32_MAX},
                                           SortCase{"first_radix_size", 512, 1u << 20},
                                           SortCase{"one_digit", 4000, 2000}, SortCase{"all_zero", 3000, 0},
                                           SortCase{"two_digits", 5000, 1u << 21},
                                           SortCase{"full_width", 20000, UINT32_MAX}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quillmarsh

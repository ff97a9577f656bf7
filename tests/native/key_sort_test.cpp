// sort_entry_keys against std::sort, over the shapes a batch's keys take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "key_sort.h"
#include "ranged_b_tree.h"

namespace quillmarsh {
namespace {

struct KeyShape {
    const char* name;
    // The number of generated keys; the test appends one more.
    std::size_t count;
    // The value of the i-th key, and its id.
    NumericKey (*value)(std::mt19937_64& rng, std::size_t i);
    // Like value, it gets both the generator and the index, so a shape can be random or follow the
    // position. These are plain function pointers.
    ItemId (*id)(std::mt19937_64& rng, std::size_t i);
};

void PrintTo(const KeyShape& s, std::ostream* os) { *os << s.name; }

NumericKey random_float(std::mt19937_64& rng, std::size_t) {
    return NumericKey::of_float(std::uniform_real_distribution<double>(-1e6, 1e6)(rng));
}
// The remainder is made signed before 3 is subtracted, giving -3 to 3; in unsigned arithmetic the
// negative values would wrap.
NumericKey few_ints(std::mt19937_64& rng, std::size_t) { return NumericKey::of_int(std::int64_t(rng() % 7) - 3); }
NumericKey extreme_ints(std::mt19937_64& rng, std::size_t) {
    const std::int64_t pick[] = {std::numeric_limits<std::int64_t>::min(), -1, 0, 1,
                                 std::numeric_limits<std::int64_t>::max()};
    return NumericKey::of_int(pick[rng() % 5]);
}
NumericKey one_value(std::mt19937_64&, std::size_t) { return NumericKey::of_int(42); }
// Integers run from -1000 to 999, floats from -300 to about 366. Some floats are whole, such as
// 903 / 3 - 300 = 1, so both kinds meet at the same number.
NumericKey mixed_numbers(std::mt19937_64& rng, std::size_t) {
    return rng() % 2 ? NumericKey::of_int(std::int64_t(rng() % 2000) - 1000) : NumericKey::of_float(double(rng() % 2000) / 3 - 300);
}

ItemId ascending(std::mt19937_64&, std::size_t i) { return ItemId(i * 3); }
// Keeps only as much of the random number as fits an ItemId, so ids come in no order and may
// repeat.
ItemId scattered(std::mt19937_64& rng, std::size_t) { return ItemId(rng()); }
// Ascending with repeats: one id paired with several values in a row.
ItemId repeated(std::mt19937_64&, std::size_t i) { return ItemId(i / 3); }
// Starts near the top of the 32-bit range, so the ids have their highest bit set.
ItemId descending(std::mt19937_64&, std::size_t i) { return ItemId(4'000'000'000u - i); }

class SortEntryKeys : public testing::TestWithParam<KeyShape> {};

// std::sort on a copy gives the expected order. The fixed seed repeats the same keys on each run.
TEST_P(SortEntryKeys, SortsAsAComparisonSortDoes) {
    const KeyShape& shape = GetParam();
    std::mt19937_64 rng(11);
    std::vector<SortKey> keys;
    for (std::size_t i = 0; i < shape.count; ++i) keys.push_back(entry_key_of(shape.value(rng, i), shape.id(rng, i)));
    // Copies the middle key to the end, far from its twin, so every shape has at least one exact
    // duplicate that must survive the sort.
    keys.push_back(keys[keys.size() / 2]);  // a repeated pair
    std::vector<SortKey> expected = keys;
    std::sort(expected.begin(), expected.end());
    sort_entry_keys(keys);
    // Compared as a plain bool, so a failure does not print tens of thousands of keys.
    EXPECT_TRUE(keys == expected);
}

// Value and id patterns are paired at lengths from 100 to 50'000, so that ties on the value leave
// the order to ids that arrive rising, falling, repeated or at random.
const KeyShape SHAPES[] = {
    {"short_list", 100, random_float, scattered},
    {"short_floats_in_id_order", 3'000, random_float, ascending},
    {"short_few_ints_with_scattered_ids", 500, few_ints, scattered},
    {"short_mixed_numbers_with_ids_repeated", 1'000, mixed_numbers, repeated},
    {"short_extreme_ints_with_descending_ids", 200, extreme_ints, descending},
    {"floats_in_id_order", 50'000, random_float, ascending},
    {"floats_with_scattered_ids", 50'000, random_float, scattered},
    {"few_ints_in_id_order", 50'000, few_ints, ascending},
    {"few_ints_with_ids_repeated", 50'000, few_ints, repeated},
    {"extreme_ints_with_descending_ids", 50'000, extreme_ints, descending},
    {"one_value_in_id_order", 20'000, one_value, ascending},
    {"one_value_with_scattered_ids", 20'000, one_value, scattered},
    {"ints_and_floats_mixed", 50'000, mixed_numbers, ascending},
};

INSTANTIATE_TEST_SUITE_P(Shapes, SortEntryKeys, testing::ValuesIn(SHAPES),
                         [](const testing::TestParamInfo<KeyShape>& p) { return p.param.name; });

}  // namespace
}  // namespace quillmarsh

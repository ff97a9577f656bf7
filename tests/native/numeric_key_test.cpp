// Order of NumericKey sort keys: integers and floats on one exact scale.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "numeric_key.h"

namespace quillmarsh {
namespace {

NumericKey I(std::int64_t v) { return NumericKey::of_int(v); }
NumericKey F(double v) { return NumericKey::of_float(v); }

// Sets all eleven exponent bits and puts the payload in the fraction. The payload must be between
// 1 and 2^52 - 1: zero would make an infinity, and a larger one would spill into the exponent.
double nan_with(bool negative, std::uint64_t payload) {
    std::uint64_t bits = (std::uint64_t(negative) << 63) | (std::uint64_t(0x7FF) << 52) | payload;
    return std::bit_cast<double>(bits);
}

int sign_of(SortKey a, SortKey b) { return a < b ? -1 : (a == b ? 0 : 1); }
// Compares nothing but the sort keys, so every expectation built on it tests sort_key itself.
int sign_of(const NumericKey& a, const NumericKey& b) { return sign_of(a.sort_key(), b.sort_key()); }

std::string describe(const NumericKey& k) {
    if (k.is_int()) return "Int " + std::to_string(k.as_int());
    std::uint64_t bits = std::bit_cast<std::uint64_t>(k.as_float());
    char buf[64];
    // Seventeen significant digits identify any finite double, but NaNs with different payloads
    // can print alike, hence the raw bits. The longest text takes 54 characters, which fits the
    // buffer.
    std::snprintf(buf, sizeof buf, "Float %.17g (bits %016llx)", k.as_float(), static_cast<unsigned long long>(bits));
    return buf;
}

constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double DENORM_MIN = std::numeric_limits<double>::denorm_min();
// For floating types min() is the smallest positive normal value, not the most negative one.
constexpr double NORMAL_MIN = std::numeric_limits<double>::min();

struct OrderCase {
    const char* name;
    NumericKey a;
    NumericKey b;
    int expected;  // sign of a <=> b
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class NumericKeyOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(NumericKeyOrder, ComparesByNumericValue) {
    const OrderCase& c = GetParam();
    EXPECT_EQ(sign_of(c.a, c.b), c.expected) << describe(c.a) << " vs " << describe(c.b);
    // The swapped comparison must give the opposite sign, or equality again when the expected
    // value is 0.
    EXPECT_EQ(sign_of(c.b, c.a), -c.expected) << describe(c.b) << " vs " << describe(c.a);
}

// Many rows sit where converting the integer to double would give a wrong answer: 2^53 + 1 would
// round to 2^53 and compare equal, and the largest int64 would round up to 2^63. The doubles next
// to -2^63 are 1024 away toward zero and 2048 away in the other direction.
const OrderCase ORDER_CASES[] = {
    {"IntAboveSmallerFloat", I(3), F(2.5), 1},
    {"IntEqualsIntegralFloat", I(1), F(1.0), 0},
    {"NegativeIntBelowNegativeFraction", I(-1), F(-0.5), -1},
    {"NegativeIntBelowPositiveFloat", I(-1), F(0.5), -1},
    {"NegativeFloatBelowZero", F(-1.5), I(0), -1},
    {"Int64MinBelowInt64Max", I(I64_MIN), I(I64_MAX), -1},
    {"NegativeZeroEqualsIntZero", F(-0.0), I(0), 0},
    {"PositiveZeroEqualsIntZero", F(0.0), I(0), 0},
    {"ZerosOfBothSignsEqual", F(-0.0), F(0.0), 0},
    {"PositiveInfinityAboveInt64Max", F(INF), I(I64_MAX), 1},
    {"NegativeInfinityBelowInt64Min", F(-INF), I(I64_MIN), -1},
    {"Int64MaxBelowTwoToThe63", I(I64_MAX), F(0x1p63), -1},
    {"Int64MinEqualsMinusTwoToThe63", I(I64_MIN), F(-0x1p63), 0},
    {"Int64MinBelowNextFloatTowardZero", I(I64_MIN), F(std::nextafter(-0x1p63, 0.0)), -1},
    {"Int64MinAboveNextFloatAwayFromZero", I(I64_MIN), F(std::nextafter(-0x1p63, -INF)), 1},
    {"Int64MinBelowInt64MinPlusOne", I(I64_MIN), I(I64_MIN + 1), -1},
    {"IntTwoToThe53PlusOneAboveFloatTwoToThe53", I((std::int64_t(1) << 53) + 1), F(0x1p53), 1},
    {"IntTwoToThe53EqualsFloat", I(std::int64_t(1) << 53), F(0x1p53), 0},
    {"NegativeIntBeyondFloatPrecision", I(-(std::int64_t(1) << 53) - 1), F(-0x1p53), -1},
    {"LowestFractionBitKept", F(1.0), F(std::nextafter(1.0, 2.0)), -1},
    {"PositiveNanAbovePositiveInfinity", F(nan_with(false, 1)), F(INF), 1},
    {"NegativeNanBelowNegativeInfinity", F(nan_with(true, 1)), F(-INF), -1},
    {"PositiveNansByFraction", F(nan_with(false, 1)), F(nan_with(false, 2)), -1},
    {"NegativeNansByReversedFraction", F(nan_with(true, 1)), F(nan_with(true, 2)), 1},
    {"LargestSubnormalBelowSmallestNormal", F(std::nextafter(NORMAL_MIN, 0.0)), F(NORMAL_MIN), -1},
    {"SmallestSubnormalAboveZero", F(DENORM_MIN), I(0), 1},
    {"NegativeSmallestSubnormalBelowZero", F(-DENORM_MIN), F(-0.0), -1},
    {"SubnormalsByValue", F(DENORM_MIN), F(2 * DENORM_MIN), -1},
    {"NegativeSubnormalsByValue", F(-3 * DENORM_MIN), F(-2 * DENORM_MIN), -1},
};

INSTANTIATE_TEST_SUITE_P(Rules, NumericKeyOrder, testing::ValuesIn(ORDER_CASES),
                         [](const testing::TestParamInfo<OrderCase>& p) { return p.param.name; });

TEST(NumericKeyLayout, ZeroSitsAtTheSignBit) {
    // Sets bit 95, the top bit of a 96-bit key, so negative values have it clear and sort below
    // zero.
    const SortKey zero = SortKey(0x80000000u) << 64;
    EXPECT_TRUE(I(0).sort_key() == zero);
    EXPECT_TRUE(F(-0.0).sort_key() == zero);
    EXPECT_TRUE(I(I64_MIN).sort_key() >> 96 == 0) << "sort keys must fit in 96 bits";
    // A positive NaN with every fraction bit set is the highest value in the order, so if its key
    // fits in 96 bits the lower ones do too.
    EXPECT_TRUE(F(nan_with(false, (std::uint64_t(1) << 52) - 1)).sort_key() >> 96 == 0);
}

// ---- differential check against exact comparison ----

// Exact sign of (integer i) <=> (finite or infinite float d), without rounding i.
int compare_int_float(std::int64_t i, double d) {
    // These two limits also catch the infinities and keep the cast below in range, since
    // converting an out-of-range double to int64 is undefined. -2^63 itself passes, as it is a
    // valid int64. A NaN must not get here; exact_compare deals with those first.
    if (d >= 0x1p63) return -1;
    if (d < -0x1p63) return 1;
    double whole = std::trunc(d);  // exact; fits in int64 within these limits
    auto whole_int = static_cast<std::int64_t>(whole);
    if (i != whole_int) return i < whole_int ? -1 : 1;
    // Reached only when i equals the truncated value, so the fraction decides: -1 against -1.5
    // leaves -0.5, which puts the integer above.
    double fraction = d - whole;  // exact
    return fraction > 0 ? -1 : (fraction < 0 ? 1 : 0);
}

// Exact order of two keys: NaNs with a clear sign above everything (by fraction),
// NaNs with a set sign below everything (by reversed fraction), numbers by value.
int exact_compare(const NumericKey& a, const NumericKey& b) {
    // Gives -1, 0 or 1 for negative NaN, number and positive NaN. Keys of different classes are
    // ordered by this alone.
    auto nan_class = [](const NumericKey& k) {
        if (k.is_int() || !std::isnan(k.as_float())) return 0;
        return std::signbit(k.as_float()) ? -1 : 1;
    };
    auto fraction = [](double d) { return std::bit_cast<std::uint64_t>(d) & ((std::uint64_t(1) << 52) - 1); };
    int ca = nan_class(a), cb = nan_class(b);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca != 0) {
        std::uint64_t fa = fraction(a.as_float()), fb = fraction(b.as_float());
        int by_fraction = fa < fb ? -1 : (fa == fb ? 0 : 1);
        // For negative NaNs the larger fraction sorts lower, so payload 1 comes out above payload
        // 2.
        return ca > 0 ? by_fraction : -by_fraction;
    }
    if (a.is_int() && b.is_int()) return a.as_int() < b.as_int() ? -1 : (a.as_int() == b.as_int() ? 0 : 1);
    if (a.is_int()) return compare_int_float(a.as_int(), b.as_float());
    // The helper takes the integer first, so the operands are swapped and the sign turned back.
    if (b.is_int()) return -compare_int_float(b.as_int(), a.as_float());
    // NaNs are gone by this point, so < and == settle every pair, and == treats the two zeros as
    // equal.
    double x = a.as_float(), y = b.as_float();
    return x < y ? -1 : (x == y ? 0 : 1);
}

TEST(NumericKeyDifferential, AgreesWithExactComparison) {
    // A fixed seed gives the same keys on each run, so a reported failure can be repeated.
    const std::uint64_t seed = 0x5eed'1234;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);

    // Values cluster where int/float comparison is delicate: around 2^53 and
    // 2^63, near zero and subnormals, at powers of two, plus raw bit patterns.
    auto random_key = [&]() -> NumericKey {
        std::uint64_t r = rng();
        int exponent = static_cast<int>(rng() % 64);
        // Lands within two of a power of two. For exponent 0 the sum can go below zero, which
        // wraps harmlessly in unsigned arithmetic.
        std::uint64_t magnitude = (std::uint64_t(1) << exponent) + (rng() % 5) - 2;
        auto near_power = static_cast<std::int64_t>(rng() % 2 ? 0 - magnitude : magnitude);  // wraps at 2^63
        switch (rng() % 10) {
            case 0: return I(static_cast<std::int64_t>(r));
            case 1: return I(static_cast<std::int64_t>(r % 41) - 20);
            case 2: return I(near_power);
            case 3: return F(static_cast<double>(near_power));
            // Steps to the neighbouring double, up or down by the lowest bit of r.
            case 4: return F(std::nextafter(static_cast<double>(near_power), (r & 1) ? INF : -INF));
            case 5: return F(std::bit_cast<double>(r));  // includes NaNs, infinities, subnormals
            case 6: return F(std::bit_cast<double>(r & 0x800F'FFFF'FFFF'FFFFull));  // subnormals and zeros
            // Eighths from -5 to 5, which fall on and between the small integers of case 1.
            case 7: return F(static_cast<double>(static_cast<std::int64_t>(r % 81) - 40) / 8);
            case 8: return F(static_cast<double>(static_cast<std::int64_t>(r)));
            default: return F(static_cast<double>(static_cast<std::int64_t>(r % 41) - 20));  // meets case 1
        }
    };

    std::vector<NumericKey> keys;
    for (int i = 0; i < 4000; ++i) keys.push_back(random_key());
    int failures = 0;
    // Stops after ten mismatches to keep the output readable.
    for (std::size_t i = 0; i < keys.size() && failures < 10; ++i) {
        // Takes only every seventh key, starting at i % 7, which cuts sixteen million pairs to
        // about 2.3 million. Since j and i leave the same remainder, each key also meets itself,
        // and each chosen pair is tried both ways round.
        for (std::size_t j = i % 7; j < keys.size() && failures < 10; j += 7) {
            int expected = exact_compare(keys[i], keys[j]);
            int actual = sign_of(keys[i], keys[j]);
            if (actual != expected) {
                ++failures;
                ADD_FAILURE() << describe(keys[i]) << " vs " << describe(keys[j]) << ": sort keys give " << actual
                              << ", exact order " << expected;
            }
        }
    }
}

}  // namespace
}  // namespace quillmarsh

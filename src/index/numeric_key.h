// NumericKey: the ordered form of an int or float attribute value.
//
// Integers and floats share one exact numeric scale. Each key maps to a 96-bit
// unsigned sort key laid out like an 80-bit extended float padded to 96 bits:
//
//     [sign:1][exponent:15, bias 16383][significand:80, explicit leading 1]
//
// with the sign bit set for non-negative values and all 96 bits inverted for
// negative ones, so unsigned comparison of sort keys is numeric order:
//   - every bit of a 64-bit integer is kept, so Int 2**53+1 > Float 2.0**53;
//   - +0.0, -0.0 and Int 0 share the key 0x80000000_00000000_00000000;
//   - every fraction bit of a float is kept and subnormals are placed by value;
//   - infinities sit beyond every finite value; NaNs with a clear sign bit sit
//     above +inf and NaNs with a set sign bit below -inf.
// The sort key lives in the low 96 bits of an unsigned __int128, so an entry
// key (sort key * 2^32 + id) fits exactly in 128 bits.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <variant>

namespace quillmarsh {

using SortKey = unsigned __int128;

struct NumericKey {
    std::variant<std::int64_t, double> number;

    static NumericKey of_int(std::int64_t v) { return NumericKey{v}; }
    static NumericKey of_float(double v) { return NumericKey{v}; }

    bool is_int() const { return std::holds_alternative<std::int64_t>(number); }
    std::int64_t as_int() const { return std::get<std::int64_t>(number); }
    double as_float() const { return std::get<double>(number); }

    SortKey sort_key() const;
};

namespace numeric_key_detail {

constexpr int SIGNIFICAND_BITS = 80;
constexpr unsigned EXPONENT_BIAS = 16383;
constexpr SortKey LOW_96_BITS = (SortKey(1) << 96) - 1;
constexpr SortKey SIGN_BIT = SortKey(1) << 95;

// Assembles sign, biased exponent and a 64-bit significand whose bit 63 is the
// explicit leading one.
inline SortKey assemble(bool negative, unsigned exponent, std::uint64_t significand) {
    SortKey magnitude = (SortKey(exponent) << SIGNIFICAND_BITS) | (SortKey(significand) << 16);
    // Negative keys invert the magnitude with its sign bit set, so they end with that bit clear.
    return negative ? (~(magnitude | SIGN_BIT) & LOW_96_BITS) : (magnitude | SIGN_BIT);
}

inline SortKey of_int(std::int64_t v) {
    if (v == 0) return SIGN_BIT;
    // Two's-complement negation in unsigned arithmetic also handles INT64_MIN.
    std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    int leading_zeros = std::countl_zero(magnitude);
    return assemble(v < 0, EXPONENT_BIAS + 63 - leading_zeros, magnitude << leading_zeros);
}

inline SortKey of_float(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bool negative = (bits >> 63) != 0;
    unsigned biased = static_cast<unsigned>((bits >> 52) & 0x7FF);
    std::uint64_t fraction = bits & ((std::uint64_t(1) << 52) - 1);
    if (biased == 0) {
        if (fraction == 0) return SIGN_BIT;  // +0.0 and -0.0 equal Int 0
        // Subnormal: value = fraction * 2^-1074; normalise by its highest bit.
        int leading_zeros = std::countl_zero(fraction);
        return assemble(negative, 15372 - leading_zeros, fraction << leading_zeros);
    }
    // Normal, infinity and NaN: rebias the exponent (2047 becomes 17407).
    std::uint64_t significand = (std::uint64_t(1) << 63) | (fraction << 11);
    return assemble(negative, biased + (EXPONENT_BIAS - 1023), significand);
}

}  // namespace numeric_key_detail

inline SortKey NumericKey::sort_key() const {
    return is_int() ? numeric_key_detail::of_int(as_int()) : numeric_key_detail::of_float(as_float());
}

inline bool operator<(const NumericKey& a, const NumericKey& b) { return a.sort_key() < b.sort_key(); }
inline bool operator==(const NumericKey& a, const NumericKey& b) { return a.sort_key() == b.sort_key(); }

}  // namespace quillmarsh

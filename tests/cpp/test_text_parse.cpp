/*
 * Checks the token parsers, checked count multiplication and the element-symbol lookup. Each
 * failure is matched by its exact message, which is built from the label the caller passes in.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/checked.hpp"
#include "core/elements.hpp"
#include "core/text_parse.hpp"
#include "messages.hpp"

namespace {

using nimbrel::checked_count_mul;
using nimbrel::parse_finite_double_token;
using nimbrel::parse_int_token;

using nimbrel::test_support::message_of;

// A token must be an optionally signed base-10 integer that fits in 32 bits. Empty tokens, a lone
// sign, hex, decimals, exponents, trailing letters and leading spaces fail with "invalid <label>:
// <token>".
TEST(TextTokens, IntegersTakeTheWholeTokenIn32Bits) {
    EXPECT_EQ(parse_int_token("42", "x"), 42);
    EXPECT_EQ(parse_int_token("+7", "x"), 7);
    EXPECT_EQ(parse_int_token("-0", "x"), 0);
    EXPECT_EQ(parse_int_token("2147483647", "x"), INT32_MAX);
    EXPECT_EQ(parse_int_token("-2147483648", "x"), INT32_MIN);
    for (const char* bad : {"", "+", "-", "2147483648", "-2147483649", "99999999999999999999", "1.0", "1e3",
                            "0x10", "12a", " 1"}) {
        EXPECT_EQ(message_of([&] { parse_int_token(bad, "l_max"); }), std::string("invalid l_max: ") + bad)
            << bad;
    }
}

// Decimal and hexadecimal floats are accepted up to the largest finite double. NaN, infinities,
// overflowing values and tokens with trailing characters are rejected.
TEST(TextTokens, DoublesMustBeFiniteAndWhole) {
    EXPECT_EQ(parse_finite_double_token("2.5", "x"), 2.5);
    EXPECT_EQ(parse_finite_double_token("-1e-3", "x"), -1e-3);
    EXPECT_EQ(parse_finite_double_token("+.5E1", "x"), 5.0);
    EXPECT_EQ(parse_finite_double_token("0x1p3", "x"), 8.0);
    EXPECT_EQ(parse_finite_double_token("1.7976931348623157e308", "x"), std::numeric_limits<double>::max());
    for (const char* bad : {"", "nan", "-inf", "infinity", "1e400", "2,5", "1.5.", "abc", "1e"}) {
        EXPECT_EQ(message_of([&] { parse_finite_double_token(bad, "NEP parameter"); }),
                  std::string("invalid NEP parameter: ") + bad)
            << bad;
    }
}

TEST(CheckedCounts, ProductsOverflowWithTheirLabel) {
    // 2^32 · 2^31 = 2^63 still fits in 64 bits unsigned, and a zero factor never overflows. 2^32 ·
    // 2^32 = 2^64 throws.
    EXPECT_EQ(checked_count_mul(1ull << 32, 1ull << 31, "NEP radial basis"), 1ull << 63);
    EXPECT_EQ(checked_count_mul(UINT64_MAX, 0, "NEP radial basis"), 0u);
    try {
        checked_count_mul(1ull << 32, 1ull << 32, "NEP radial basis");
        FAIL() << "no overflow";
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "NEP radial basis is too large");
    }
}

// Symbols match only with exact case and no extra spaces. Unknown symbols, including any past
// atomic number 94, return 0.
TEST(Elements, TableRunsFromHydrogenToPlutonium) {
    EXPECT_EQ(nimbrel::atomic_number_of_symbol("H"), 1);
    EXPECT_EQ(nimbrel::atomic_number_of_symbol("Ne"), 10);
    EXPECT_EQ(nimbrel::atomic_number_of_symbol("Fe"), 26);
    EXPECT_EQ(nimbrel::atomic_number_of_symbol("W"), 74);
    EXPECT_EQ(nimbrel::atomic_number_of_symbol("U"), 92);
    EXPECT_EQ(nimbrel::atomic_number_of_symbol("Pu"), 94);
    EXPECT_EQ(nimbrel::atomic_number_of_symbol("Am"), 0);
    EXPECT_EQ(nimbrel::atomic_number_of_symbol("fe"), 0);
    EXPECT_EQ(nimbrel::atomic_number_of_symbol("Fe "), 0);
}

}  // namespace

/*
 * Tests the argument checks: fail raises std::invalid_argument with its message, length_is
 * compares a length with a product of counts, and the checked count sums report overflow with
 * their label.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/checked.hpp"
#include "core/checks.hpp"

namespace {

using nimbrel::length_is;

TEST(Checks, FailRaisesTheInvalidArgumentWithItsMessage) {
    try {
        nimbrel::fail("invalid ACSF parameters");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid ACSF parameters");
    }
}

TEST(Checks, LengthIsTheProductOfCountsThatMayBeNegativeOrHuge) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    EXPECT_TRUE(length_is(6, 3, 2));
    // A product of zero matches an empty length.
    EXPECT_TRUE(length_is(0, 0, 3));
    EXPECT_TRUE(length_is(24, 2, 3, 4));
    EXPECT_TRUE(length_is(5, 5));
    EXPECT_FALSE(length_is(6, 3, 3));
    EXPECT_FALSE(length_is(7, 3, 2));  // not a whole number of records
    EXPECT_FALSE(length_is(0, -1, 3));
    // The product of -3 and -2 is 6, yet negative counts are always refused.
    EXPECT_FALSE(length_is(6, -3, -2));  // a positive product of negative counts
    EXPECT_FALSE(length_is(24, -2, 3, -4));
    EXPECT_FALSE(length_is(0, kMax, 2));  // the product overflows
    // 2³² · 2³² overflows before the factor 0 is reached, so the check fails even though the true
    // product is 0.
    EXPECT_FALSE(length_is(0, std::int64_t(1) << 32, std::int64_t(1) << 32, 0));
}

TEST(CheckedCounts, SumsOverflowWithTheirLabel) {
    // UINT64_MAX - 1 plus 1 lands exactly on the maximum, which still fits.
    EXPECT_EQ(nimbrel::checked_count_add(UINT64_MAX - 1, 1, "NEP network weight count"), UINT64_MAX);
    try {
        nimbrel::checked_count_add(UINT64_MAX, 1, "NEP network weight count");
        FAIL() << "no overflow";
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "NEP network weight count is too large");
    }
    std::uint64_t total = UINT64_MAX - 2;
    // add_if_fits adds in place and returns true when the sum fits.
    EXPECT_TRUE(nimbrel::add_if_fits(total, 2));
    EXPECT_EQ(total, UINT64_MAX);
    EXPECT_FALSE(nimbrel::add_if_fits(total, 1));
}

}  // namespace

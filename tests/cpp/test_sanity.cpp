/*
 * Checks that checked_mul returns an exact 2^40 product and that checked_mul, checked_product and
 * checked_add throw overflow_error beyond int64 range.
 */
#include <gtest/gtest.h>

#include "core/checked.hpp"

TEST(Checked, MultiplyOverflowThrows) {
    EXPECT_EQ(nimbrel::checked_mul(1 << 20, 1 << 20), std::int64_t(1) << 40);
    EXPECT_THROW(nimbrel::checked_mul(INT64_MAX / 2 + 1, 2), std::overflow_error);
    EXPECT_THROW(nimbrel::checked_product(1 << 30, 1 << 30, 1 << 30), std::overflow_error);
    EXPECT_THROW(nimbrel::checked_add(INT64_MAX, 1), std::overflow_error);
}

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "core/scratch_growth.hpp"

using namespace nimbrel;

namespace {
constexpr std::size_t kStep = std::size_t(1) << 20;
}

// A cancel read between steps stops the zeroing there, so a buffer of
// hundreds of megabytes never keeps a cancel waiting for all of it.
TEST(GrowScratch, StopsBetweenStepsOnceStopHolds) {
    std::vector<double> v;
    int reads = 0;
    EXPECT_FALSE(grow_scratch(v, 3 * kStep + 5, [&] { return ++reads == 2; }));
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(v.size(), kStep);
}

TEST(GrowScratch, ReachesTheSizeReadingStopOncePerStep) {
    std::vector<float> v;
    int reads = 0;
    EXPECT_TRUE(grow_scratch(v, 3 * kStep + 5, [&] { return ++reads > 4; }));
    EXPECT_EQ(reads, 4);
    EXPECT_EQ(v.size(), 3 * kStep + 5);
}

// Old values are dead: a buffer too small is given up, not copied, and one
// large enough is left as it is, without shrinking or reading stop.
TEST(GrowScratch, NeverShrinksAndNeverReadsStopWhenLargeEnough) {
    std::vector<int> v(10, 7);
    int reads = 0;
    EXPECT_TRUE(grow_scratch(v, 4, [&] { return ++reads > 0; }));
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(v.size(), 10u);
    EXPECT_EQ(v[9], 7);
    EXPECT_TRUE(grow_scratch(v, 12, [] { return false; }));
    EXPECT_EQ(v.size(), 12u);
}

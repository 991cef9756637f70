#include <gtest/gtest.h>

#include <memory>

#include "core/compute_control.hpp"

using namespace nimbrel;

TEST(CancelLatch, KeepsTheFirstCancellationThroughAReset) {
    const ControlPtr ctl = std::make_shared<ComputeControl>();
    CancelLatch latch(ctl);
    EXPECT_FALSE(latch.poll());
    EXPECT_NO_THROW(latch.throw_if_seen());
    ctl->cancel();
    EXPECT_FALSE(latch.seen());  // nothing is read until the next poll
    EXPECT_TRUE(latch.poll());
    ctl->reset(3);
    EXPECT_TRUE(latch.poll());
    EXPECT_TRUE(latch.seen());
    EXPECT_THROW(latch.throw_if_seen(), CancelledError);

    // A latch made after the reset starts from what it reads itself.
    CancelLatch fresh(ctl);
    EXPECT_FALSE(fresh.poll());
}

TEST(CancelLatch, WithoutAControlNeverCancels) {
    CancelLatch latch(nullptr);
    EXPECT_FALSE(latch.poll());
    EXPECT_FALSE(latch.seen());
}

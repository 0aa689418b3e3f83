/*
 * Checks that a GVSuperframeStats copies the record it is built from, and that the weak pointer it
 * hands out expires with the object.
 */
#include <gtest/gtest.h>

#include <memory>

#include "GVSuperframeStats.h"

namespace {

TEST(GVSuperframeStats, KeepsAPrivateCopyThatLivesAsLongAsTheObject) {
    lumo::ResponderSuperframeStats record;
    record.ticketId = 7;
    record.hostAbsoluteTime = 12.5;
    record.event.status = 14; // MISSED_RANGING_CYCLE
    record.event.cycleIndex = 3;
    auto object = std::make_shared<GVSuperframeStats>(record);
    record.ticketId = 8;
    record.event.status = 0;

    std::weak_ptr<const lumo::ResponderSuperframeStats> taken = object->stats();
    {
        // The inner scope drops this strong reference before the reset below; held longer, it
        // would keep the record alive.
        auto kept = taken.lock();
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->ticketId, 7);
        EXPECT_EQ(kept->event.status, 14);
        EXPECT_EQ(kept->event.cycleIndex, 3);
        EXPECT_EQ(kept->hostAbsoluteTime, 12.5);
    }
    object.reset();
    EXPECT_FALSE(taken.lock());
}

} // namespace

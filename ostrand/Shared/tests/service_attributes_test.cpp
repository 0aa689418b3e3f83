/*
 * Checks the names of service attribute values and two predicates on the measurement type. Raw
 * integers are cast to the enums, so values without a name of their own are covered too.
 */
#include "LumoServiceAttributes.h"

#include <gtest/gtest.h>

namespace sa = lumo::serviceattributes;

namespace {

template <class E> E as(int v) { return static_cast<E>(v); }

TEST(ServiceAttributes, NamesOfEveryValueAndUnknownOnes) {
    // got is a std::string, so the comparison below is on the text and not on pointer addresses.
    struct Case {
        std::string got;
        const char *want;
    };
    // Unknown values fall back to "Unspecified", as Role 100 and MacMode -1 do. MacMode 2 is the
    // exception: it sits between named modes and gives "<invalid>".
    const Case cases[] = {
        {sa::toString(as<sa::Role>(0)), "Initiator"},
        {sa::toString(as<sa::Role>(1)), "Responder"},
        {sa::toString(as<sa::Role>(2)), "Unspecified"},
        {sa::toString(as<sa::Role>(100)), "Unspecified"},
        {sa::toString(as<sa::MacMode>(0)), "Unspecified"},
        {sa::toString(as<sa::MacMode>(1)), "PointToShare"},
        {sa::toString(as<sa::MacMode>(2)), "<invalid>"},
        {sa::toString(as<sa::MacMode>(3)), "PeerToPeer"},
        {sa::toString(as<sa::MacMode>(4)), "Jask"},
        {sa::toString(as<sa::MacMode>(5)), "MultiSession"},
        {sa::toString(as<sa::MacMode>(6)), "Unspecified"},
        {sa::toString(as<sa::MacMode>(-1)), "Unspecified"},
        {sa::toString(as<sa::Priority>(1)), "SystemInitiated"},
        {sa::toString(as<sa::Priority>(2)), "UserInitiatedBackground"},
        {sa::toString(as<sa::Priority>(3)), "UserInitiatedForeground"},
        {sa::toString(as<sa::Priority>(0)), "Unspecified"},
        {sa::toString(as<sa::Technology>(1)), "Lumo"},
        {sa::toString(as<sa::Technology>(2)), "Bluetooth"},
        {sa::toString(as<sa::Technology>(3)), "AOP"},
        {sa::toString(as<sa::Technology>(4)), "Unspecified"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(ServiceAttributes, ComputationPreferencePredicates) {
    // Both arrays are indexed by the raw value, so their length must match the loop's range of 0
    // to 4. Value 2 wants fusion alone and 3 wants raw data as well, so a true in both implies a
    // true in fusion.
    const bool fusion[] = {false, false, true, true, false};
    const bool both[] = {false, false, false, true, false};
    for (int v = 0; v <= 4; ++v) {
        EXPECT_EQ(sa::wantsSensorFusion(as<sa::MeasurementType>(v)), fusion[v]) << v;
        EXPECT_EQ(sa::wantsRawAndSensorFusion(as<sa::MeasurementType>(v)), both[v]) << v;
    }
}

} // namespace

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "LumoSystemAssertion.h"
#include "platform/log.h"
#include "platform/power.h"

using Lumo::LumoSystemAssertion;
using platform::log::CaptureSink;
using platform::log::Level;

namespace {

// Releases are written to standard error so that a death test can see them before the abort.
class LoudAssertions : public platform::RecordingPowerAssertions {
public:
    // The status comes from the recorder and is passed on unchanged, so setReleaseStatus still
    // decides what the caller sees.
    int32_t release(platform::PowerAssertionId id) override {
        const int32_t status = RecordingPowerAssertions::release(id);
        std::fprintf(stderr, "power assertion %u released with %d\n", id, status);
        return status;
    }
};

class LoudTransactions : public platform::RecordingTransactions {
public:
    void release(const platform::TransactionHandle &transaction) override {
        RecordingTransactions::release(transaction);
        std::fprintf(stderr, "transaction %s released\n", transaction->name.c_str());
    }
};

class LumoSystemAssertionTest : public ::testing::Test {
protected:
    // The threadsafe style runs a death test in a freshly started copy of the test program, so the
    // fixture is built again there and the child has recorders of its own.
    LumoSystemAssertionTest() {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        platform::setPowerAssertions(assertions);
        platform::setTransactions(transactions);
    }
    // Clears both settings, so this fixture's recorders do not stay installed after its test.
    ~LumoSystemAssertionTest() override {
        platform::setPowerAssertions(nullptr);
        platform::setTransactions(nullptr);
    }

    // Keeps the order of the records and drops those of other subsystems, so that a test can
    // compare the complete list exactly.
    std::vector<std::string> lines(const CaptureSink &sink) {
        std::vector<std::string> texts;
        for (const auto &r : sink.records()) {
            if (r.subsystem == "com.quenta.liblumo") {
                texts.push_back(r.text);
            }
        }
        return texts;
    }

    std::shared_ptr<LoudAssertions> assertions = std::make_shared<LoudAssertions>();
    std::shared_ptr<LoudTransactions> transactions = std::make_shared<LoudTransactions>();
};

TEST_F(LumoSystemAssertionTest, HoldsBothForItsLifetime) {
    CaptureSink sink;
    {
        LumoSystemAssertion assertion("com.quenta.ostrand.lumo-recovery", true, true);
        // Stops the test here on a wrong count, because the next lines index element 0.
        ASSERT_EQ(assertions->held().size(), 1u);
        EXPECT_EQ(assertions->held()[0].type, "PreventIdleSleep");
        EXPECT_EQ(assertions->held()[0].level, 255u);
        EXPECT_EQ(assertions->held()[0].name, "com.quenta.ostrand.lumo-recovery");
        EXPECT_EQ(transactions->openNames(), std::vector<std::string>{"com.quenta.ostrand.lumo-recovery"});
    }
    EXPECT_TRUE(assertions->held().empty());
    EXPECT_TRUE(transactions->openNames().empty());
    const std::vector<std::string> expected = {
        "Successfully taken powerAssertionId (1) for com.quenta.ostrand.lumo-recovery",
        "Successfully created system transaction for com.quenta.ostrand.lumo-recovery",
        "Successfully released powerAssertionId (1) for com.quenta.ostrand.lumo-recovery",
        "Successfully released system transaction for com.quenta.ostrand.lumo-recovery",
    };
    EXPECT_EQ(lines(sink), expected);
}

TEST_F(LumoSystemAssertionTest, TransactionOnlyNeverTouchesPowerAssertions) {
    CaptureSink sink;
    { LumoSystemAssertion assertion("regulatory", false, true); }
    // A part that was not asked for is not created, yet the destructor still logs that its ID is
    // already null.
    EXPECT_EQ(assertions->createdCount(), 0u);
    EXPECT_EQ(transactions->createdCount(), 1u);
    const std::vector<std::string> expected = {
        "Successfully created system transaction for regulatory",
        "power assertion ID is already null for regulatory",
        "Successfully released system transaction for regulatory",
    };
    EXPECT_EQ(lines(sink), expected);
}

TEST_F(LumoSystemAssertionTest, PowerOnlyReleasesWithoutATransaction) {
    CaptureSink sink;
    { LumoSystemAssertion assertion("ReverseLookUpTableAssertion", true, false); }
    EXPECT_EQ(transactions->createdCount(), 0u);
    EXPECT_TRUE(sink.contains(Level::Default, "system transaction ID is already null for ReverseLookUpTableAssertion"));
}

TEST_F(LumoSystemAssertionTest, FailingToTakeThePowerAssertionEndsTheProcess) {
    // EBUSY is 16 on Linux, hence the 0x10 in the expected line.
    assertions->setCreateStatus(EBUSY);
    EXPECT_DEATH(LumoSystemAssertion("lumo", true, true),
                 "Failed to take powerAssertionId for lumo, return value: 0x10.*assertion failure");
}

TEST_F(LumoSystemAssertionTest, FailingToCreateTheTransactionReleasesThePowerAssertionFirst) {
    // The power assertion is already held when the transaction fails, so its release must show up
    // between the error line and the abort.
    transactions->setFailing(true);
    EXPECT_DEATH(LumoSystemAssertion("lumo", true, true),
                 "Failed to create system transaction for lumo.*power assertion 1 released with 0.*assertion failure");
}

TEST_F(LumoSystemAssertionTest, FailingToReleaseEndsTheProcessAfterTheTransactionIsReleased) {
    // The status is set after construction, so only the release in the destructor fails. EPERM is
    // 1, printed as 0x1, and the transaction must still be released before the process ends.
    EXPECT_DEATH(
        {
            LumoSystemAssertion assertion("lumo", true, true);
            assertions->setReleaseStatus(EPERM);
        },
        "Failed to release powerAssertionId \\(1\\) for lumo, return value: 0x1.*transaction lumo released.*"
        "assertion failure");
}

} // namespace

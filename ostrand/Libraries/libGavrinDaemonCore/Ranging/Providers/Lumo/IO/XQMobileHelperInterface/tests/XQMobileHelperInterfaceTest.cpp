// The mobile-helper client against the simulated telephony daemon's service.
#include <gtest/gtest.h>

#include "XQMobileHelperInterface.h"
#include "platform/log.h"
#include "sim/mobile_helper.h"

namespace {

using platform::Value;

// Passed as the callback's context: how often the callback ran, and the helper it was last given.
struct Invalidations {
    int calls = 0;
    XQHelper *helper = nullptr;
};

void countInvalidation(void *context, XQHelper *helper) {
    auto *seen = static_cast<Invalidations *>(context);
    ++seen->calls;
    seen->helper = helper;
}

// GoogleTest builds a new fixture for each test, so the log counts start from nothing. TearDown
// stops the service even when a test already has, which relies on stop() being repeatable.
class XQHelperTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (service) {
            service->stop();
        }
    }
    std::shared_ptr<sim::MobileHelper> service;
    platform::log::CaptureSink logs;
};

TEST_F(XQHelperTest, WithoutTheServiceTheHelperHasNoPortAndItsRequestsFail) {
    auto helper = XQHelperInit(kXQMobileHelperServiceName, nullptr, nullptr);
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ(XQHelperGetServerPort(helper.get()), 0u);
    // The lookup error is logged once per try, hence 2, while the closing error comes once after
    // the loop.
    EXPECT_EQ(logs.count("Unable to locate service: com.quenta.tessik.mobile-helper. Are the Tessik helper processes "
                         "present on the system?"),
              2u);
    EXPECT_EQ(logs.count("Unable to initialize the helper object for service com.quenta.tessik.mobile-helper"), 1u);
    // Starts with a value so that the last check proves `out` is cleared even when there is no
    // session to ask.
    std::optional<Value> out = Value("stale");
    const XQHelperResult result = XQHelperCopyPreferenceValue(helper.get(), kXQAnyApplication, "QuentaLanguages", out);
    EXPECT_EQ(XQHelperResultDomain(result), kXQHelperDomainTransport);
    EXPECT_EQ(XQHelperResultCode(result), platform::telephony::kHelperSendInvalidDest);
    EXPECT_FALSE(out);
}

TEST_F(XQHelperTest, PreferenceCopies) {
    service = sim::MobileHelper::start({"fr-CA", "en"});
    auto helper = XQHelperInit(kXQMobileHelperServiceName, nullptr, nullptr);
    ASSERT_NE(XQHelperGetServerPort(helper.get()), 0u);
    // The longest text that fits: 255 bytes and the NUL fill the 256-byte field. Adding one more
    // "a" goes over it.
    const std::string field(255, 'a');
    // `arrange` sets up the service for one case, and `sent` says whether the request should reach
    // it. Code 22 is EINVAL, the refusal made before anything is sent. The cases with code 0 and
    // no value show that success does not promise a value.
    struct Case {
        const char *name;
        std::function<void()> arrange;
        std::string applicationId;
        std::string key;
        uint8_t domain;
        int32_t code;
        std::optional<Value> value;
        bool sent;
    };
    const Case cases[] = {
        {"the user's languages", [] {}, kXQAnyApplication, "QuentaLanguages", kXQHelperDomainTransport, 0,
         Value(platform::Array{Value("fr-CA"), Value("en")}), true},
        {"an unknown key: no value", [] {}, kXQAnyApplication, "Other", kXQHelperDomainTransport, 0, std::nullopt,
         true},
        {"255 bytes fit their field", [] {}, field, "QuentaLanguages", kXQHelperDomainTransport, 0, std::nullopt, true},
        {"256 bytes do not", [] {}, field + "a", "QuentaLanguages", kXQHelperDomainPOSIX, 22, std::nullopt, false},
        {"a key that does not fit", [] {}, kXQAnyApplication, field + "a", kXQHelperDomainPOSIX, 22, std::nullopt,
         false},
        {"bytes that are no property list", [this] { service->setRawReply("not a property list"); }, kXQAnyApplication,
         "QuentaLanguages", kXQHelperDomainTransport, 0, std::nullopt, true},
        {"a refusal", [this] { service->setPreferenceStatus(-300); }, kXQAnyApplication, "QuentaLanguages",
         kXQHelperDomainTransport, -300, std::nullopt, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one service, so both settings return to normal before `arrange` runs;
        // otherwise the raw reply or the refusal of one case would leak into the next.
        service->setRawReply(std::nullopt);
        service->setPreferenceStatus(0);
        c.arrange();
        // Requests add up over the cases, so each is judged by the growth of the count: 1 if sent,
        // 0 if refused locally.
        const size_t before = service->requests().size();
        std::optional<Value> out;
        const XQHelperResult result = XQHelperCopyPreferenceValue(helper.get(), c.applicationId, c.key, out);
        EXPECT_EQ(XQHelperResultDomain(result), c.domain);
        EXPECT_EQ(XQHelperResultCode(result), c.code);
        EXPECT_EQ(out, c.value);
        EXPECT_EQ(service->requests().size(), before + (c.sent ? 1 : 0));
    }
}

TEST_F(XQHelperTest, ARefusedCheckInIsTriedTwice) {
    service = sim::MobileHelper::start();
    // The status stays in force, so the second try fails like the first. The service is found both
    // times, which makes the check-in count, not the lookup error, the measure of the tries.
    service->setCheckInStatus(5);
    auto helper = XQHelperInit(kXQMobileHelperServiceName, nullptr, nullptr);
    EXPECT_EQ(XQHelperGetServerPort(helper.get()), 0u);
    EXPECT_EQ(service->checkIns(), 2u);
    EXPECT_TRUE(logs.contains("Unable to initialize the helper object for service"));
}

TEST_F(XQHelperTest, TheServiceGoingAwayInvalidatesOnce) {
    service = sim::MobileHelper::start();
    Invalidations seen;
    auto helper = XQHelperInit(kXQMobileHelperServiceName, countInvalidation, &seen);
    ASSERT_NE(XQHelperGetServerPort(helper.get()), 0u);
    // The first stop runs the callback and drops the port; the second must change nothing. Both
    // the cleared session handler and the cleared callback stand in the way of a second call.
    service->stop();
    service->stop();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.helper, helper.get());
    EXPECT_EQ(XQHelperGetServerPort(helper.get()), 0u);
    std::optional<Value> out;
    const XQHelperResult result = XQHelperCopyPreferenceValue(helper.get(), kXQAnyApplication, "QuentaLanguages", out);
    EXPECT_EQ(XQHelperResultCode(result), platform::telephony::kHelperSendInvalidDest);
    // Released afterwards: the callback is not called again.
    helper.reset();
    EXPECT_EQ(seen.calls, 1);
}

// The order matters: releasing the helper first removes the session's handler and invalidates with
// callClient false, so the later stop has nobody to tell and the count stays 0.
TEST_F(XQHelperTest, ReleasingTheHelperEndsItsSessionWithoutCallingTheClient) {
    service = sim::MobileHelper::start();
    Invalidations seen;
    auto helper = XQHelperInit(kXQMobileHelperServiceName, countInvalidation, &seen);
    helper.reset();
    service->stop();
    EXPECT_EQ(seen.calls, 0);
}

TEST(XQHelperResult, PacksTheDomainLowAndTheCodeHigh) {
    // As 32 unsigned bits -308 is 0xFFFFFECC, which becomes the high half, with domain 2 in the
    // low byte. A negative code must not spill its sign into other bits.
    EXPECT_EQ(XQHelperResultMake(2, -308), 0xFFFFFECC'00000002ULL);
    // Code 12 with domain 1 packs to 0x0000000C'00000001; shifting right by 32 gives back 12, and
    // the low byte gives back 1.
    EXPECT_EQ(XQHelperResultCode(XQHelperResultMake(1, 12)), 12);
    EXPECT_EQ(XQHelperResultDomain(XQHelperResultMake(1, 12)), 1);
}

} // namespace

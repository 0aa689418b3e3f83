/*
 * Tests how device answers become a model name, a support flag and an internal build flag, and how
 * those facts are kept for the life of the process. The FromAnswer functions take the answer as an
 * argument and can be tested in place. The accessors without arguments cache their first read, so
 * they run in a fresh process with a fake device installed beforehand. The global queue is checked
 * separately.
 */
#include "GVUtilities.h"

#include <map>

#include <gtest/gtest.h>

#include "platform/device.h"
#include "platform/log.h"
#include "platform/testing/fresh_process.h"

using platform::Value;

namespace {

// A question that is not in the map gets no answer at all, which differs from a stored false: the
// support rule tells the two apart.
class FakeDevice : public platform::DeviceProperties {
public:
    explicit FakeDevice(std::map<std::string, Value> answers) : fAnswers(std::move(answers)) {}
    std::optional<Value> query(const std::string &question) const override {
        auto it = fAnswers.find(question);
        if (it == fAnswers.end()) {
            return std::nullopt;
        }
        return it->second;
    }

private:
    std::map<std::string, Value> fAnswers;
};

TEST(Utilities, AnswerRules) {
    const std::optional<Value> none;
    EXPECT_EQ(GVDeviceModelNameFromAnswer(Value("W301")), "W301");
    EXPECT_EQ(GVDeviceModelNameFromAnswer(none), "?");

    EXPECT_FALSE(GVIsSupportedPlatformFromAnswer(none));
    EXPECT_TRUE(GVIsSupportedPlatformFromAnswer(Value(true)));
    EXPECT_TRUE(GVIsSupportedPlatformFromAnswer(Value(1)));
    EXPECT_TRUE(GVIsSupportedPlatformFromAnswer(Value(false))); // any answer counts

    EXPECT_TRUE(GVIsInternalBuildFromAnswer(Value(true)));
    // Only a boolean true counts. The number 1, the string "true" and an empty Value are all
    // answers, yet none marks an internal build, unlike the support rule above.
    for (const std::optional<Value> &other : {none, std::optional<Value>(false), std::optional<Value>(1),
                                              std::optional<Value>("true"), std::optional<Value>(Value())}) {
        EXPECT_FALSE(GVIsInternalBuildFromAnswer(other));
    }
}

TEST(Utilities, NonStringProductTypeIsLoggedNotFatal) {
    platform::log::CaptureSink capture;
    // An answer of the wrong kind gives the same "?" as a missing one, but also leaves an error in
    // the log.
    EXPECT_EQ(GVDeviceModelNameFromAnswer(Value(42)), "?");
    EXPECT_TRUE(capture.contains(platform::log::Level::Error, "ProductType"));
}

// The facts are read once per process, so each of these starts from a fresh one.
TEST(Utilities, FactsAreReadOnceFromTheDevice) {
    platform::testing::expectInFreshProcess([] {
        auto device =
            std::make_shared<FakeDevice>(std::map<std::string, Value>{{"ProductType", Value("W301")},
                                                                      {"InternalBuild", Value(true)},
                                                                      {kGVSupportedPlatformQuestion, Value(true)}});
        // Must come before the first accessor call, because that call fixes the facts for the
        // process.
        platform::setDeviceProperties(device);
        EXPECT_EQ(GVGetDeviceModelName(), "W301");
        EXPECT_TRUE(GVIsInternalBuild());
        EXPECT_TRUE(GVIsSupportedPlatform());

        // Cached for the life of the process.
        platform::setDeviceProperties(std::make_shared<FakeDevice>(std::map<std::string, Value>{}));
        // The replacement device answers nothing, so a second read would give "?" here and false
        // below.
        EXPECT_EQ(GVGetDeviceModelName(), "W301");
        EXPECT_TRUE(GVIsInternalBuild());
        EXPECT_TRUE(GVIsSupportedPlatform());
    });
}

TEST(Utilities, UnansweredDeviceIsUnsupportedAndExternal) {
    platform::testing::expectInFreshProcess([] {
        platform::setDeviceProperties(std::make_shared<FakeDevice>(std::map<std::string, Value>{}));
        EXPECT_EQ(GVGetDeviceModelName(), "?");
        EXPECT_FALSE(GVIsInternalBuild());
        EXPECT_FALSE(GVIsSupportedPlatform());
    });
}

TEST(Utilities, GlobalQueueIsOneSerialQueue) {
    auto queue = GVGetGlobalQueue();
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->label(), "com.quenta.gavr.globalq");
    EXPECT_EQ(GVGetGlobalQueue(), queue);
    bool ran = false;
    // sync returns after the block has run, so ran can be captured by reference and read without
    // further waiting.
    queue->sync([&] { ran = queue->isCurrent(); });
    EXPECT_TRUE(ran);
}

} // namespace

namespace {

TEST(Utilities, SupportFollowsTheDeviceSettings) {
    for (bool supports : {true, false}) {
        platform::DeviceSettings settings(platform::Dictionary{{"SupportsLumo", Value(supports)}});
        // Any answer, even false, counts as support, so the false case passes only if the settings
        // give no answer to the question.
        EXPECT_EQ(GVIsSupportedPlatformFromAnswer(settings.query(kGVSupportedPlatformQuestion)), supports);
    }
}

} // namespace

/*
 * Runs the plug-in object directly, with no server or socket, and checks its canned answer, its
 * timing, its log lines and its upper-casing. Both calls reply before they return, so the tests
 * read the captured results straight away without waiting.
 */
#include "Tamsel.h"

#include <gtest/gtest.h>

#include "platform/log.h"

using namespace std::chrono_literals;
using platform::Dictionary;
using platform::plugin::WLMessageRequest;
using platform::plugin::WLMessageResponse;
using Clock = std::chrono::steady_clock;

TEST(Tamsel, EveryRequestGetsTheCannedResponseOnceAfterTheDelay) {
    tamsel::Tamsel plugin(tamsel::kServiceName, 200ms);
    const WLMessageRequest requests[] = {
        WLMessageRequest("quenta.Tamsel", Dictionary{{"password", "hunter2"}}),
        WLMessageRequest("", {}),
        WLMessageRequest("other", Dictionary{{"nested", Dictionary{{"a", 1}}}}),
    };
    for (const auto &request : requests) {
        // A fresh sink for each request keeps one request's log lines out of the next one's
        // checks.
        platform::log::CaptureSink capture;
        int calls = 0;
        std::optional<WLMessageResponse> answered;
        bool succeeded = false;
        const auto start = Clock::now();
        plugin.handleMessage(request, [&](bool success, std::optional<WLMessageResponse> response) {
            ++calls;
            succeeded = success;
            answered = std::move(response);
        });
        // Only a lower bound is checked, because a sleep may last longer than asked.
        EXPECT_GE(Clock::now() - start, 200ms);
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(succeeded);
        EXPECT_EQ(answered, WLMessageResponse(request.messageStr(), 123, Dictionary{{"key", "val"}}));
        EXPECT_TRUE(capture.contains("Sleeping for 0 seconds"));
        EXPECT_TRUE(capture.contains("Received Request : WLMessageRequest{"));
        // The request is logged, but the value under its "password" key must not appear in the
        // text.
        EXPECT_EQ(capture.count("hunter2"), 0u);
    }
}

TEST(Tamsel, UpperCasesItsText) {
    const tamsel::Tamsel plugin(tamsel::kServiceName);
    const std::pair<const char *, const char *> cases[] = {
        {"abc", "ABC"}, {"ABC", "ABC"}, {"", ""}, {"a-z 9 \xC3\xA9", "A-Z 9 \xC3\xA9"}};
    for (const auto &[text, upper] : cases) {
        // The start value tells an empty reply from no reply at all in the "" case.
        std::string got = "unset";
        plugin.upperCaseString(text, [&](const std::string &reply) { got = reply; });
        EXPECT_EQ(got, upper);
    }
}

/*
 * Checks the text that stands for a value in logs and descriptions: kinds, sizes and dictionary
 * keys are shown, string and data contents are not. The same summaries make up the descriptions of
 * plugin messages, and escapedPrefix is checked apart as the helper that does show text, escaped
 * and cut to a limit.
 */
#include "platform/value_summary.h"

#include <gtest/gtest.h>

#include "platform/plugin_message.h"

using namespace platform;

TEST(ValueSummary, ShowsKeysKindsAndSizesButNoPayload) {
    // Keys are printed, so control characters and backslashes in them are escaped. Nesting is cut
    // by depth: the dictionaries holding a, b, c and d are written out, and the fifth, holding e,
    // is given only as a count.
    const struct {
        Value value;
        const char *text;
    } cases[] = {
        {Value(), "null"},
        {Value(true), "bool"},
        {Value(5), "integer"},
        {Value(1.5), "double"},
        {Value("secret"), "string(6 bytes)"},
        {Value(Data(1024)), "data(1024 bytes)"},
        {Value(Array{}), "array(0)"},
        {Value(Array{Value("password"), Value(2)}), "array(2)[string(8 bytes), integer]"},
        {Value(Dictionary{}), "{}"},
        {Value(Dictionary{{"Password", "hunter2"}, {"List", Value(Array{Value(Dictionary{{"a", Value()}})})}}),
         "{List: array(1)[{a: null}], Password: string(7 bytes)}"},
        {Value(Dictionary{{"a\nb\x01\\", Value()}}), "{a\\nb\\x01\\\\: null}"},
        {Value(Dictionary{
             {"a", Value(Dictionary{
                       {"b", Value(Dictionary{{"c", Value(Dictionary{{"d", Value(Dictionary{{"e", 1}})}})}})}})}}),
         "{a: {b: {c: {d: dictionary(1 keys)}}}}"},
        {Value(ErrorValue{"WLErrorDomain", 7, nullptr}), "error(WLErrorDomain 7)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(summary(c.value), c.text);
    }
    // An absent value differs from a present null, which the first case shows as null without
    // brackets.
    EXPECT_EQ(summary(std::optional<Value>()), "(null)");
    // However large the value, the summary stays short.
    Dictionary many;
    for (int i = 0; i < 10000; ++i) {
        many["key" + std::to_string(i)] = Value(i);
    }
    const std::string text = summary(many);
    // The limit may be overrun, but by less than 128 bytes, and the closing brace still follows
    // the dots.
    EXPECT_LT(text.size(), kSummaryBytes + 128);
    EXPECT_EQ(text.substr(text.size() - 4), "...}");
}

TEST(ValueSummary, EscapedPrefixCutsOnACharacterAndSaysTheSize) {
    // In the case with max 4 the text has 5 bytes, and a cut at 4 would split the last two-byte
    // character, so only 3 bytes are kept; the size given is that of the full text. Bytes that are
    // not valid UTF-8 are escaped one by one.
    const struct {
        std::string text;
        size_t max;
        const char *shown;
    } cases[] = {
        {"ls -l", 64, "ls -l"},
        {"rm\r\n\t\x1b[2J", 64, "rm\\r\\n\\t\\x1b[2J"},
        {"\xC3\xA9t\xC3\xA9", 64, "\xC3\xA9t\xC3\xA9"},
        {"\xC3\xA9t\xC3\xA9", 4, "\xC3\xA9t... (5 bytes)"},
        {"\xFF\xC3", 64, "\\xff\\xc3"},
        {std::string(100, 'a'), 64, nullptr},
    };
    for (const auto &c : cases) {
        // A null here leaves the case to the check after the loop, which builds its expected text
        // at run time.
        if (c.shown) {
            EXPECT_EQ(escapedPrefix(c.text, c.max), c.shown);
        }
    }
    EXPECT_EQ(escapedPrefix(std::string(100, 'a'), 64), std::string(64, 'a') + "... (100 bytes)");
}

TEST(ValueSummary, MessagesDescribeThemselvesBySummary) {
    plugin::WLMessageRequest request("quenta.Tamsel", Dictionary{{"token", "s3cr3t"}});
    request.setDeviceEnvironment("NonUI");
    EXPECT_EQ(request.description(),
              "WLMessageRequest{messageStr: string(13 bytes), requestDict: {token: string(6 bytes)}, "
              "deviceEnvironment: string(5 bytes)}");
    // The status code appears as its number, unlike an integer inside a value, which shows only
    // its kind.
    const plugin::WLMessageResponse response("quenta.Tamsel", 123, Dictionary{{"key", "val"}});
    EXPECT_EQ(response.description(),
              "WLMessageResponse{name: string(13 bytes), statusCode: 123, responseDict: {key: string(3 bytes)}}");
}

/*
 * Checks the conversions between hex text, Base64, error values, frame payloads and versioned
 * archive envelopes against literal expectations. A frame payload is tried in both directions: one
 * documented byte sequence has to decode to a known dictionary, and encoding that dictionary has
 * to give the same bytes. The envelope tests wrap a message, compare the archive inside each
 * wrapping, then unwrap it against a set of allowed classes. Where a test looks for log lines, its
 * capture has to exist before the call that writes them.
 */
#include "WLConversions.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "WLMessages.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/plugin.h"

using namespace harrowd;
using platform::Data;
using platform::Dictionary;
using platform::Value;
using platform::plugin::WLMessage;
using platform::plugin::WLMessageRequest;
using platform::plugin::WLMessageResponse;

namespace {

Data bytesOf(std::string_view text) { return Data(text.begin(), text.end()); }

// The worked example of the format's description: its hex block, comments dropped.
Data documentedExample() {
    // A file that cannot be opened yields no lines and so no hex text; the test using it then
    // stops at its check that the payload decodes.
    std::ifstream in(HARROWD_KEYED_ARCHIVE_DOC);
    std::string line, hex;
    bool inBlock = false;
    while (std::getline(in, line)) {
        // The fence has to match the whole line. The loop ends at the closing fence, so a second
        // hex block further down is not mixed in.
        if (line == "```hex") {
            inBlock = true;
        } else if (inBlock && line == "```") {
            break;
        } else if (inBlock) {
            // Without a '#', find gives npos and substr keeps the whole line. A line such as "0a
            // ff # note" contributes "0a ff ".
            hex += line.substr(0, line.find('#')) + " ";
        }
    }
    // Only spaces are dropped here, so a tab inside the block would reach the decoder as it is.
    std::string compact;
    for (char c : hex) {
        if (c != ' ') {
            compact += c;
        }
    }
    auto bytes = platform::json::hexDecode(compact);
    // A failed expectation does not end the function, hence the fallback to empty data on the next
    // line instead of reading an empty optional.
    EXPECT_TRUE(bytes) << "the example is no hex";
    return bytes.value_or(Data{});
}

} // namespace

TEST(Conversions, HexTextsBothWays) {
    EXPECT_EQ(DatatoHexString(Data{0x0A, 0xFF}), "0aff");
    // The two directions treat empty input differently: empty data gives no text at all, while
    // empty hex gives an empty text.
    EXPECT_EQ(DatatoHexString(Data{}), std::nullopt);
    // An odd number of digits gives no text. Otherwise each pair of digits becomes one character
    // below 256, so a pair from 80 up takes two bytes in the result: "e9" becomes C3 A9.
    const struct {
        const char *hex;
        std::optional<std::string> text;
    } cases[] = {
        {"616263", "abc"},
        {"616", std::nullopt},
        {"", ""},
        {"4142", "AB"},
        {"e9ff", "\xC3\xA9\xC3\xBF"}, // Latin-1 é and ÿ, as UTF-8
        {"4g", "\x04"},               // only the leading digits count
        {"g4", std::string(1, '\0')}, // a pair without one gives 0
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stringFromHexString(c.hex), c.text) << c.hex;
    }
}

TEST(Conversions, Base64IsTheStandardAlphabetPadded) {
    // Lengths 0 to 6 cover each remainder modulo three more than once: one byte left over ("f")
    // takes two padding signs, two ("fo") take one, and none left ("foo") takes no padding.
    const std::pair<const char *, const char *> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto &[plain, encoded] : vectors) {
        EXPECT_EQ(base64EncodedString(bytesOf(plain)), encoded) << plain;
    }
}

TEST(Conversions, ErrorTextNamesDomainCodeAndDescription) {
    EXPECT_EQ(stringFromOBError(makeWLError(7, "ls failed")),
              "OBError domain:WLErrorDomain, error code: 7. Description: ls failed");
    // An error value without user info has no description, which is printed as "(null)" and does
    // not fail.
    EXPECT_EQ(stringFromOBError(platform::ErrorValue{"other", 3, nullptr}),
              "OBError domain:other, error code: 3. Description: (null)");
}

TEST(Conversions, TheDocumentedFramePayloadDecodesAndIsWhatTheEncoderWrites) {
    const Data example = documentedExample();
    auto dictionary = convertDataToDictionary(example);
    ASSERT_TRUE(dictionary);
    const Dictionary expected{{"Command", "ping"}, {"Retries", Value(3).withNumberWidth(2)}};
    EXPECT_EQ(*dictionary, expected);
    // The stored width is checked apart from the equality above, so a decoder that yields the
    // right number in another width fails here.
    EXPECT_EQ(dictionary->at("Retries").numberWidth(), 2);
    // Comparing bytes pins the encoder's layout, including the order of keys and the number width,
    // which a mere round trip would not.
    EXPECT_EQ(convertDictionaryToData(expected), example);
}

TEST(Conversions, OnlyADictionaryUnderTheArchiverKeyIsAFramePayload) {
    namespace archive = platform::archive;
    // The cases miss the accepted shape in different ways: no readable archive, a wrong key, a
    // second key beside the right one, or a value under the right key that is no dictionary.
    const struct {
        const char *name;
        std::optional<Data> data;
    } cases[] = {
        {"no data", std::nullopt},
        {"a string under the key", archive::encode(kArchiverKey, Value("text"))},
        {"under the root key", archive::encode(archive::kRootKey, Value(Dictionary{}))},
        {"another key beside it",
         archive::encode(archive::TopLevel{{kArchiverKey, Value(Dictionary{})}, {"more", Value()}})},
        {"a request under the key", archive::encode(kArchiverKey, WLMessageRequest("n", {}))},
        {"bytes", bytesOf("not an archive")},
        {"empty", Data{}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(convertDataToDictionary(c.data), std::nullopt) << c.name;
    }
    // Absent input gives absent output, so the two conversions can be nested without unwrapping in
    // between.
    EXPECT_EQ(convertDictionaryToData(std::nullopt), std::nullopt);
    // Data is a plain kind of a payload.
    const Dictionary withData{{"Data", Value(Data{1, 2})}};
    // The encoder's optional goes straight into the decoder; a failed encoding would show as an
    // unequal result here and not as a crash.
    EXPECT_EQ(convertDataToDictionary(convertDictionaryToData(withData)), withData);
}

TEST(Conversions, BothEnvelopesCarryTheSameArchive) {
    const WLMessageResponse response("quenta.Tamsel", 123, Dictionary{{"key", "val"}});
    const Dictionary dict = OBKeyedArchiverRQM::archiveObjectToDict(response);
    const RQMMessage message = OBKeyedArchiverRQM::archiveObject(response);
    // The message starts with a key of its own to show that archiving into an existing message
    // adds to it and keeps the rest.
    RQMMessage into{{"other", "kept"}};
    OBKeyedArchiverRQM::archiveObject(response, into);

    EXPECT_EQ(dict.size(), 2u);
    EXPECT_EQ(dict.at(kVersionKey), Value(1));
    // Both envelopes hold version 1, but in different widths: 2 in the dictionary, 8 in the
    // message. Readers of either form see the same number, so only these width checks notice a
    // swap.
    EXPECT_EQ(dict.at(kVersionKey).numberWidth(), 2);
    EXPECT_EQ(message.at(kVersionKey).numberWidth(), 8);
    EXPECT_EQ(into.at("other"), Value("kept"));
    const Value &archive = dict.at(kSerializedObjectKey);
    EXPECT_EQ(message.at(kSerializedObjectKey), archive);
    EXPECT_EQ(into.at(kSerializedObjectKey), archive);
    EXPECT_EQ(Value(*OBKeyedArchiverRQM::archiveObjectToData(response)), archive);

    auto back = OBKeyedUnarchiverRQM::unarchiveRQMObject(message, WLMessage::supportedClasses());
    ASSERT_TRUE(back);
    // std::get throws when the root came back as another type, so this also checks the type of the
    // message.
    EXPECT_EQ(std::get<WLMessageResponse>(*back), response);
    // An empty slot archives an empty root.
    auto empty = OBKeyedUnarchiverRQM::unarchiveDataToObject(
        *OBKeyedArchiverRQM::archiveObjectToDict(Value()).at(kSerializedObjectKey).data(),
        WLMessage::supportedClasses());
    ASSERT_TRUE(empty);
    EXPECT_EQ(std::get<Value>(*empty), Value());
}

TEST(Conversions, UnarchivingAdmitsOnlyTheAllowedClassesAndVersionOne) {
    platform::log::CaptureSink capture;
    // Only the version is left out; the archive itself is present. The log line expected below
    // shows that a missing version is read as 0.
    const RQMMessage noVersion{{kSerializedObjectKey, *OBKeyedArchiverRQM::archiveObjectToData(Value("x"))}};
    EXPECT_EQ(OBKeyedUnarchiverRQM::unarchiveRQMObject(noVersion, WLMessage::supportedClasses()), std::nullopt);
    const auto records = capture.records();
    // Guards the index size() - 2 below, which would wrap around with fewer than two records.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2].text, "Version : 0");
    EXPECT_EQ(records.back().text,
              "+[OBKeyedUnarchiver(RQM) unarchiveRQMObject:allowedClasses:]: Unhandled Version: Error");

    RQMMessage two = OBKeyedArchiverRQM::archiveObject(WLMessageRequest("n", {}));
    // The envelope is a valid one with nothing but its version changed, so the refusal can only
    // come from the version.
    two[kVersionKey] = Value(2ull);
    EXPECT_EQ(OBKeyedUnarchiverRQM::unarchiveRQMObject(two, WLMessage::supportedClasses()), std::nullopt);

    // Data is not among the supported classes of a message. The same bytes are unarchived below
    // with a wider class set, which proves that the archive is sound and the class set alone
    // decides.
    const auto withData = OBKeyedArchiverRQM::archiveObjectToData(WLMessageRequest("n", {{"d", Data{1}}}));
    ASSERT_TRUE(withData);
    // Cleared so that the line looked for next cannot stem from the refusals above.
    capture.clear();
    EXPECT_EQ(OBKeyedUnarchiverRQM::unarchiveDataToObject(withData, WLMessage::supportedClasses()), std::nullopt);
    EXPECT_TRUE(capture.contains("Failed to Unarchived Object"));
    EXPECT_TRUE(OBKeyedUnarchiverRQM::unarchiveDataToObject(withData, platform::archive::ClassSet::fromBits(0xFF)));
    EXPECT_EQ(OBKeyedUnarchiverRQM::unarchiveDataToObject(std::nullopt, WLMessage::supportedClasses()), std::nullopt);
    EXPECT_TRUE(capture.contains("OBKeyedUnarchiver object - nil"));
    EXPECT_EQ(OBKeyedUnarchiverRQM::_unarchiveObjectFromVersion1RQMObject({}, WLMessage::supportedClasses()),
              std::nullopt);
}

TEST(Conversions, LogsCarryKeysAndSizesNeverPayloads) {
    platform::log::CaptureSink capture;
    // The same seven bytes are stored once as text and once as data, so both kinds have to be
    // logged by size: "hunter2" appears as string(7 bytes) and data(7 bytes).
    const Dictionary secret{{"password", "hunter2"}, {"blob", Value(bytesOf("hunter2"))}};
    (void)convertDataToDictionary(convertDictionaryToData(secret));
    (void)OBKeyedArchiverRQM::archiveObjectToDict(WLMessageRequest("quenta.Tamsel", secret));
    (void)OBKeyedArchiverRQM::archiveObject(WLMessageResponse("quenta.Tamsel", 1, secret));
    EXPECT_TRUE(capture.contains("recvDict: {blob: data(7 bytes), password: string(7 bytes)}"));
    EXPECT_TRUE(capture.contains("Successfully archived Object : WLMessageRequest{"));
    // The capture spans the three calls above, so the count covers the frame conversion in both
    // directions as well as both envelopes.
    EXPECT_EQ(capture.count("hunter2"), 0u);
}

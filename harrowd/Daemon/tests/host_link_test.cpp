#include "HostLink.h"

#include <deque>
#include <unistd.h>

#include <gtest/gtest.h>

#include "WLConversions.h"
#include "WLLog.h"
#include "WLMessages.h"
#include "platform/frame.h"
#include "platform/log.h"
#include "platform/testing/temp_root.h"

using namespace harrowd;
using namespace std::chrono_literals;
using platform::Data;
using platform::Dictionary;
using platform::Value;
using platform::plugin::WLMessageRequest;
using platform::plugin::WLMessageResponse;

namespace {

// A pairing connection that plays a script: each receive takes the next step (bytes, at most
// as many as asked; 0, nothing yet; -1, the end), and each request's size is kept.
class ScriptedConnection : public platform::brantle::Connection {
public:
    struct Step {
        long result; // > 0: hand out bytes; 0 or -1: return it
        Data bytes;
        size_t at = 0;
    };

    void addBytes(Data bytes) { fSteps.push_back({1, std::move(bytes)}); }
    void addResult(long result) { fSteps.push_back({result, {}}); }
    void addFrame(const Data &payload, uint32_t length) {
        const auto header = platform::frame::encodeLength(length);
        addBytes(Data(header.begin(), header.end()));
        if (!payload.empty()) {
            addBytes(payload);
        }
    }

    int socket() const override { return -1; }

    long receive(uint8_t *buffer, size_t count) override {
        requests.push_back(count);
        if (fSteps.empty()) {
            return 0; // a silent host
        }
        Step &step = fSteps.front();
        if (step.result <= 0) {
            const long result = step.result;
            fSteps.pop_front();
            return result;
        }
        const size_t n = std::min(count, step.bytes.size() - step.at);
        std::copy_n(step.bytes.begin() + static_cast<std::ptrdiff_t>(step.at), n, buffer);
        step.at += n;
        if (step.at == step.bytes.size()) {
            fSteps.pop_front();
        }
        return static_cast<long>(n);
    }

    long send(const uint8_t *bytes, size_t count) override {
        if (sendLimit && sent.size() >= *sendLimit) {
            return -1;
        }
        const size_t n = sendLimit ? std::min(count, *sendLimit - sent.size()) : count;
        sent.insert(sent.end(), bytes, bytes + n);
        return static_cast<long>(n);
    }

    void disconnect() override {}

    std::vector<size_t> requests;
    Data sent;
    std::optional<size_t> sendLimit; // the host takes this many bytes, then has gone

private:
    std::deque<Step> fSteps;
};

const HostFrameOptions kQuick{200ms, 1ms};

// A frame payload of exactly `size` bytes.
Data payloadOfSize(size_t size) {
    Dictionary request{{"Command", Value("run")}, {"Blob", Value(Data())}};
    const size_t base = convertDictionaryToData(request)->size();
    for (size_t extra = size - base; extra + base <= size + 16; ++extra) {
        request["Blob"] = Value(Data(extra, 0x5A));
        auto data = *convertDictionaryToData(request);
        if (data.size() == size) {
            return data;
        }
    }
    ADD_FAILURE() << "no payload of " << size << " bytes";
    return {};
}

class HostFrames : public ::testing::Test {
protected:
    void SetUp() override { logInit(std::nullopt); }
    platform::log::CaptureSink capture;
};

TEST_F(HostFrames, APayloadIsAskedForInPiecesAndANothingYetIsRetried) {
    const Data payload = payloadOfSize(2500);
    ScriptedConnection host;
    const auto header = platform::frame::encodeLength(2500);
    host.addBytes(Data(header.begin(), header.begin() + 2)); // the length in two pieces
    host.addResult(0);
    host.addBytes(Data(header.begin() + 2, header.end()));
    host.addResult(0);
    host.addBytes(payload);

    const auto request = receiveHostMessage(host, kQuick);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->at("Command"), Value("run"));
    EXPECT_EQ(host.requests, (std::vector<size_t>{4, 2, 2, 1024, 1024, 1024, 452}));
    EXPECT_TRUE(capture.contains("Done receiving from the brantle connection. Total received size = 2500\n"));
}

TEST_F(HostFrames, FramesThatCannotBeAnsweredGiveNoRequest) {
    struct Case {
        const char *name;
        uint32_t length;
        size_t bytesGiven;
        long thenResult; // after the bytes: 0 silence, -1 the end
        const char *logged;
    };
    const Case cases[] = {
        {"the largest length is read whole", 10485760, 10485760, 0, "Total received size = 10485760\n"},
        {"one byte more is refused unread", 10485761, 0, 0, "Size of message is too long: 10485761.\n"},
        {"an empty payload decodes to nothing", 0, 0, 0, "Total received size = 0\n"},
        {"the end inside the payload", 100, 40, -1, "the connection ended after 40 bytes"},
        {"a host that falls silent", 100, 40, 0, "nothing arrived in time after 40 bytes"},
        {"the end before the length", 0, 0, -1, "Failed to receive the size of the message.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        ScriptedConnection host;
        if (std::string(c.name) == "the end before the length") {
            host.addResult(-1);
        } else {
            host.addFrame(Data(c.bytesGiven, 0x11), c.length);
            host.addResult(c.thenResult);
        }
        EXPECT_FALSE(receiveHostMessage(host, kQuick));
        EXPECT_TRUE(capture.contains(c.logged));
        size_t asked = 0;
        for (size_t i = 1; i < host.requests.size(); ++i) {
            asked += host.requests[i];
        }
        if (c.length > kMaxHostFrame) {
            EXPECT_EQ(host.requests.size(), 1u) << "nothing past the length is read";
        } else if (c.bytesGiven == c.length && c.length > 0) {
            EXPECT_EQ(asked, c.length);
        }
    }
}

TEST_F(HostFrames, AResponseGoesOutWholeOrCountsAsNotSent) {
    const Dictionary response = createEmptyResponse();
    const Data archive = *convertDictionaryToData(response);

    ScriptedConnection host;
    EXPECT_EQ(sendHostResponse(host, response, kQuick), archive.size());
    const auto header = platform::frame::encodeLength(static_cast<uint32_t>(archive.size()));
    Data expected(header.begin(), header.end());
    expected.insert(expected.end(), archive.begin(), archive.end());
    EXPECT_EQ(host.sent, expected);

    for (size_t limit : {size_t{2}, size_t{4}, archive.size()}) {
        SCOPED_TRACE(limit);
        ScriptedConnection gone;
        gone.sendLimit = limit;
        EXPECT_EQ(sendHostResponse(gone, response, kQuick), 0u);
    }
    ScriptedConnection nobody;
    EXPECT_EQ(sendHostResponse(nobody, std::nullopt, kQuick), 0u);
    EXPECT_TRUE(capture.contains("response pointer is NULL\n"));
}

// A processor with canned outcomes, which records what it was given.
class CannedProcessor : public WLMessageProcessor {
public:
    CannedProcessor() : WLMessageProcessor(manager) {}

    int processMessagev1(const std::optional<WLMessageRequest> &request,
                         std::optional<WLMessageResponse> &response) override {
        v1Calls.push_back(request);
        if (v1Response) {
            response = v1Response;
        }
        return 0;
    }
    int processMessage(const Value &message, std::optional<Dictionary> *response) override {
        v0Calls.push_back(message);
        if (v0Response) {
            *response = v0Response;
        }
        return v0Code;
    }

    platform::plugin::HXPluginManager manager{{}, 0ms};
    std::optional<WLMessageResponse> v1Response;
    std::optional<Dictionary> v0Response;
    int v0Code = 0;
    std::vector<std::optional<WLMessageRequest>> v1Calls;
    std::vector<Value> v0Calls;
};

Dictionary versionOneRequest(const WLMessageRequest &request) {
    return OBKeyedArchiverRQM::archiveObjectToDict(platform::archive::Object(request));
}

std::optional<platform::archive::Object> unwrapped(const Dictionary &reply) {
    EXPECT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply.at(kVersionKey).int64Value(), 1);
    return OBKeyedUnarchiverRQM::unarchiveDataToObject(*reply.at(kSerializedObjectKey).data(),
                                                       platform::plugin::WLMessage::supportedClasses());
}

TEST_F(HostFrames, EachRequestFormGetsItsReply) {
    const Dictionary failure = createResponse(7, "it broke", "", std::nullopt);
    {
        SCOPED_TRACE("a failing code keeps the processor's response");
        CannedProcessor processor;
        processor.v0Code = 7;
        processor.v0Response = failure;
        EXPECT_EQ(replyToHostRequest({{"Command", Value("x")}}, processor), failure);
        EXPECT_TRUE(capture.contains("Process message failed.\n"));
    }
    {
        SCOPED_TRACE("no response gives exactly the two keys");
        CannedProcessor processor;
        processor.v0Code = 4;
        const Dictionary reply = replyToHostRequest({{"Command", Value("x")}}, processor);
        EXPECT_EQ(reply, (Dictionary{{"Status", statusValue(6)}, {"Error", Value(kNoResponseError)}}));
    }
    const WLMessageRequest request("quenta.Tamsel", {{"k", Value("v")}});
    {
        SCOPED_TRACE("an archived object with a command is version 1");
        CannedProcessor processor;
        processor.v1Response = WLMessageResponse("quenta.Tamsel", 123, {{"key", Value("val")}});
        Dictionary both = versionOneRequest(request);
        both["Command"] = Value("x");
        const auto object = unwrapped(replyToHostRequest(both, processor));
        ASSERT_EQ(processor.v1Calls.size(), 1u);
        EXPECT_EQ(processor.v1Calls[0], request);
        EXPECT_TRUE(processor.v0Calls.empty());
        ASSERT_TRUE(object);
        EXPECT_EQ(std::get<WLMessageResponse>(*object), *processor.v1Response);
    }
    {
        SCOPED_TRACE("without a plug-in response, or with another class, the envelope still comes");
        CannedProcessor processor;
        const Dictionary other = OBKeyedArchiverRQM::archiveObjectToDict(platform::archive::Object(Value("text")));
        for (const Dictionary &asked : {versionOneRequest(request), other}) {
            const auto object = unwrapped(replyToHostRequest(asked, processor));
            ASSERT_TRUE(object);
            EXPECT_EQ(std::get<Value>(*object), Value());
        }
        ASSERT_EQ(processor.v1Calls.size(), 2u);
        EXPECT_FALSE(processor.v1Calls[1]);
        EXPECT_TRUE(capture.contains("Some other class type: "));
    }
}

TEST(MessageSize, TheFirstModelDecidesForTheProcess) {
    EXPECT_EQ(maxMessageSizeForModel("unlisted"), 0xA00000u);
    EXPECT_EQ(maxMessageSizeForModel(std::string(kLargeMessageBoards[0])), 0xA00000u);
}

} // namespace

namespace {

// A request handled whole, as the read source runs it, over a scripted connection.
class HostRequests : public HostFrames {
protected:
    void SetUp() override {
        HostFrames::SetUp();
        HostLinkOptions options;
        options.frames = kQuick;
        options.makeProcessor = [] { return std::make_unique<CannedProcessor>(); };
        link = HostLink::create(kServiceName, options);
        ASSERT_TRUE(link);
        ASSERT_EQ(::pipe(fds), 0);
    }
    void TearDown() override {
        ::close(fds[0]);
        ::close(fds[1]);
    }

    platform::testing::TempStateRoot root;
    std::shared_ptr<HostLink> link;
    int fds[2] = {-1, -1};
    std::shared_ptr<platform::DispatchReadSource> source;
    platform::Semaphore cancelled;
};

TEST_F(HostRequests, EachOutcomeEndsWithTheSourceCancelled) {
    const Data request = *convertDictionaryToData(Dictionary{{"Command", Value("x")}});
    struct Case {
        const char *name;
        uint32_t length;
        Data payload;
        std::optional<size_t> sendLimit;
        const char *logged; // nullptr: a reply goes out
    };
    const Case cases[] = {
        {"an empty payload", 0, {}, std::nullopt, "Didn't get an error from brantle but the message is NULL"},
        {"a host that takes part of the reply", static_cast<uint32_t>(request.size()), request, size_t{10},
         "Failed to send message to the host"},
        {"a request answered", static_cast<uint32_t>(request.size()), request, std::nullopt, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        auto host = std::make_shared<ScriptedConnection>();
        host->addFrame(c.payload, c.length);
        host->sendLimit = c.sendLimit;
        source = platform::DispatchReadSource::create(fds[0], platform::ConcurrentExecutor::global());
        source->setCancelHandler([this] { cancelled.signal(); });
        link->handleHostRequest(source, host);
        EXPECT_TRUE(cancelled.waitFor(5s));
        if (c.logged) {
            EXPECT_TRUE(capture.contains(c.logged));
            if (!c.sendLimit) {
                EXPECT_TRUE(host->sent.empty());
            }
        } else {
            const auto reply = convertDataToDictionary(Data(host->sent.begin() + 4, host->sent.end()));
            EXPECT_EQ(reply, (Dictionary{{"Status", statusValue(6)}, {"Error", Value(kNoResponseError)}}));
        }
    }
}

} // namespace

// The factory-test commands and raw mode, for test tools: commands given as hex text or bytes,
// and every received packet collected undecoded as length-prefixed records.
#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include "InterfaceToLumo/LumoByteUtils.h"
#include "LumoCommunicationMgr.h"
#include "LumoLogging.h"

namespace Lumo {
namespace {

// Sends factory-test and caller-supplied commands and hands raw packets to test tools. The
// factory-test and hex senders go through the ordinary exchange and response handler.
// sendRawCommand runs its own exchange under the command mutex: in raw mode it only waits until
// the raw queue holds something, otherwise it waits for the response matching the command's
// header. A raw-mode caller sends first and then drains the queue with receiveRawBinary.
constexpr uint8_t kFactoryTestGroup = static_cast<uint8_t>(GroupId::FactoryTest);
// 4194303 ms, or just under 70 minutes.
constexpr uint32_t kLargestRawTimeout = (1u << 22) - 1;
// The length prefix of a record is a single byte, so 255 is the longest packet it can describe.
constexpr size_t kLargestRawRecord = 255;

} // namespace

bool LumoCommunicationMgr::sendTxCw(const TxCwCommand &command, std::chrono::milliseconds timeout) {
    std::array<uint8_t, kTxCwCommandSize> packet{};
    // A command the builder rejects is never sent, and the caller sees the same false as for a
    // missing response.
    if (buildTxCw(command, packet) != 0) {
        return false;
    }
    return exchangeAndHandleOrLog(packet.data(), packet.size(), kFactoryTestGroup,
                                  static_cast<uint16_t>(FactoryTestMessageId::TxCw), timeout,
                                  "sendTxCw response failed");
}

bool LumoCommunicationMgr::sendStopTest(std::chrono::milliseconds timeout) {
    std::array<uint8_t, kStopTestCommandSize> packet{};
    if (buildStopTest(packet) != 0) {
        return false;
    }
    return exchangeAndHandleOrLog(packet.data(), packet.size(), kFactoryTestGroup,
                                  static_cast<uint16_t>(FactoryTestMessageId::StopTest), timeout,
                                  "sendTxCw response failed");
}

bool LumoCommunicationMgr::sendTestTX2(const TestTX2Command &command) {
    std::vector<uint8_t> packet;
    if (buildTestTXCommand2Packet(command, packet) != 0) {
        return false;
    }
    // Uses the manager's standard response wait, as this command takes no timeout from the caller.
    return exchangeAndHandle(packet.data(), packet.size(), kFactoryTestGroup,
                             static_cast<uint16_t>(FactoryTestMessageId::TestTX2), fWaits.response);
}

bool LumoCommunicationMgr::sendHexCommand(const std::string &hex, std::chrono::milliseconds timeout) {
    std::vector<uint8_t> bytes;
    // Text that does not convert is refused before anything reaches the chip. With fewer than four
    // converted bytes there is no header word to read, so a default header is used for the match.
    if (hexstr2bytes(hex, bytes) != 0) {
        return false;
    }
    // The response awaited is the one of the command's own header.
    const ApplicationHeaderIntParams header =
        bytes.size() >= 4 ? decodeHeaderWord(readHeaderWord(bytes)) : ApplicationHeaderIntParams{};
    return exchangeAndHandle(bytes.data(), bytes.size(), header.groupId, header.messageId, timeout);
}

bool LumoCommunicationMgr::sendRawCommand(const uint8_t *bytes, size_t length, std::chrono::milliseconds timeout) {
    std::optional<ResponsePacketAndHeader> response;
    {
        // Held across send and wait, so no other command can come between this one and its
        // response. The block ends before the response handler is called, which therefore runs
        // without the mutex.
        std::lock_guard<std::mutex> lock(fCommandMutex);
        if (sendLumoCommand(bytes, length) != 0) {
            return false;
        }
        // True here says only that the raw queue is not empty. The packet stays queued for
        // receiveRawBinary and does not go to the response handler.
        if (fRawMode) {
            return pollRawQueue(timeout);
        }
        const ApplicationHeaderIntParams header =
            decodeHeaderWord(readHeaderWord(std::vector<uint8_t>(bytes, bytes + length)));
        response = waitForResponse(header.messageId, header.groupId, timeout);
    }
    if (!response) {
        return false;
    }
    fResponseHandler.handleResponse(response->header, response->packet);
    return true;
}

bool LumoCommunicationMgr::pollRawQueue(std::chrono::milliseconds timeout) {
    // At least 1 ms, because a zero step would never reduce the remaining time and the loop would
    // spin without end.
    const std::chrono::milliseconds step = std::max(fWaits.responseStep, std::chrono::milliseconds(1));
    std::chrono::milliseconds remaining = timeout;
    for (;;) {
        {
            // Locked only for the look at the queue and released before the sleep, so that packets
            // can be added meanwhile.
            std::lock_guard<std::mutex> lock(fRawReceiveMutex);
            if (!fRawReceiveQueue.empty()) {
                return true;
            }
        }
        // Tested after the queue, so a zero timeout still looks once and a packet arriving in the
        // last sleep is found. With a timeout of 25 ms and a step of 10 the sleeps are 10, 10 and
        // 5, with four looks in all.
        if (remaining <= std::chrono::milliseconds(0)) {
            return false;
        }
        const auto sleep = std::min(remaining, step);
        std::this_thread::sleep_for(sleep);
        remaining -= sleep;
    }
}

// Writes as many whole packets as fit, each as one length byte followed by its bytes. Packets of 3
// and 5 bytes take 4 + 6 = 10 bytes; with a capacity of 9 only the first is written, outLength is
// 4 and the second stays queued for the next call. On a timeout outLength is left untouched.
int LumoCommunicationMgr::receiveRawBinary(uint8_t *buffer, size_t capacity, size_t *outLength, uint32_t timeoutMs) {
    if (timeoutMs > kLargestRawTimeout) {
        return 1;
    }
    if (buffer == nullptr || outLength == nullptr) {
        logError("%s: invalid parameter", "receiveRawBinary");
        return 1;
    }
    logDefault("%s: Waiting for upto %u milliseconds for any responses to return.", "receiveRawBinary", timeoutMs);
    if (!pollRawQueue(std::chrono::milliseconds(timeoutMs))) {
        logError("Timed out waiting for rx packets.");
        return 1;
    }
    *outLength = 0;
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(fRawReceiveMutex);
        while (!fRawReceiveQueue.empty()) {
            const std::vector<uint8_t> &packet = fRawReceiveQueue.front();
            const size_t n = packet.size();
            if (n > kLargestRawRecord) {
                logError("Rx packet contains %zu bytes, exceeding uint8_t capacity.", n);
                return 1;
            }
            if (fLogLevel >= 5) {
                logBytesAsHex("===========\nRX Raw Packet:\n", packet.data(), n, 4, "===========");
            }
            // The extra 1 is the length byte. A packet that does not fit is neither split nor
            // removed.
            if (*outLength + n + 1 > capacity) {
                full = true;
                break;
            }
            buffer[*outLength] = static_cast<uint8_t>(n);
            std::copy(packet.begin(), packet.end(), buffer + *outLength + 1);
            *outLength += n + 1;
            // Removed only after the copy, because packet refers to the queue's front element and
            // is invalid from here on.
            fRawReceiveQueue.pop_front();
        }
    }
    // Not even the first packet fitted. It is still queued, so a call with a larger buffer can
    // fetch it.
    if (full && *outLength == 0) {
        logError("Lumo receive buffer of %zu bytes was unable to hold all response data.", capacity);
        return 1;
    }
    if (*outLength > 0) {
        logDefault("Received %zu bytes", *outLength);
        return 0;
    }
    // Reached when another caller emptied the queue between the poll and the lock above.
    logError("No data found in the receive buffer.");
    return 1;
}

} // namespace Lumo
